#include "platform/url.h"

#include <cerrno>
#include <unistd.h>

#include <vector>

namespace tambrel {

namespace {

// The working directory as the kernel knows it; fails once it has been
// removed, or when it lies outside this process's root.
Result<std::filesystem::path> workingDirectory()
{
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            // Linux marks a folder that cannot be reached from the root
            // with "(unreachable)"; that is no path to build on.
            if (buffer[0] != '/') return posixError(ENOENT, "the working directory cannot be named");
            return std::filesystem::path(buffer.data());
        }
        if (errno != ERANGE) return posixError(errno, "the working directory cannot be named");
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

URL URL::fileURLWithPath(std::string_view pathText)
{
    std::filesystem::path p{std::string(pathText)};
    if (p.is_absolute()) return URL{std::move(p), std::nullopt};
    auto cwd = workingDirectory();
    if (!cwd) {
        // Resolving against "/" instead would put the file somewhere the
        // host never named; the start sequence reports this.
        Error why = cwd.error();
        why.description = "cannot place the relative path " + std::string(pathText) + ": " + why.description;
        return URL{std::move(p), std::move(why)};
    }
    // "." and ".." stay as written: the kernel resolves ".." after a
    // symbolic link from the link's target, so collapsing them as text could
    // name another place than the host's own open() of the same path.
    return URL{*cwd / p, std::nullopt};
}

URL URL::deletingLastPathComponent() const
{
    std::filesystem::path p = path_;
    if (p.has_filename()) {
        p = p.parent_path();
    } else if (p != p.root_path()) {
        // "…/dir/" names the folder dir; its container is the parent of that.
        p = p.parent_path().parent_path();
    }
    if (p.empty()) p = path_.is_absolute() ? std::filesystem::path("/") : std::filesystem::path(".");
    return URL{std::move(p), unusable_};
}

} // namespace tambrel
