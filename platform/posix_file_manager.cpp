#include "platform/posix_file_manager.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace tambrel {

namespace {

Status makeOneDirectory(const std::string& path)
{
    if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
    const int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    if (err == EEXIST)
        return Error{posixErrorDomain, ENOTDIR,
                     "cannot create folder " + path + ": a file of that name is in the way"};
    return posixError(err, "cannot create folder " + path);
}

// What stands at a path, in the words of the error that refuses it; nothing
// for the kinds a new file may take the place of.
const char* unreplaceableKind(mode_t mode)
{
    if (S_ISREG(mode) || S_ISLNK(mode) || S_ISDIR(mode)) return nullptr;
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "an item of an unknown kind";
}

} // namespace

Status PosixFileManager::createDirectory(const URL& url, bool withIntermediateDirectories)
{
    const std::filesystem::path& target = url.path();
    if (!withIntermediateDirectories) return makeOneDirectory(target.string());

    // Walk down from the root so the error names the first component that
    // could not be made (a regular file in the way, a folder without rights).
    std::filesystem::path partial;
    for (const auto& component : target) {
        partial /= component;
        if (component.empty() || partial == partial.root_path()) continue;
        if (Status failed = makeOneDirectory(partial.string())) return failed;
    }
    return std::nullopt;
}

bool PosixFileManager::fileExistsAtPath(const std::string& path) const
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

Status PosixFileManager::removeItem(const URL& url)
{
    // unlink() removes a file or a symbolic link itself and refuses a folder,
    // so nothing a host kept in a folder named like the output is ever lost.
    // It would also remove a named pipe, a device node or a socket: those
    // are refused first.
    if (Status refused = checkReplaceable(url)) return refused;
    if (::unlink(url.pathString().c_str()) == 0) return std::nullopt;
    return posixError(errno, "cannot remove " + url.pathString());
}

Status PosixFileManager::checkReplaceable(const URL& url) const
{
    struct stat st;
    if (::lstat(url.pathString().c_str(), &st) != 0)
        return std::nullopt; // nothing there (or unknowable: the writer says)
    const char* kind = unreplaceableKind(st.st_mode);
    if (kind == nullptr) return std::nullopt;
    return Error{posixErrorDomain, EEXIST,
                 "cannot replace " + url.pathString() + ": " + kind +
                     " stands there, and only a file or a symbolic link is replaced; it was left as it is"};
}

} // namespace tambrel
