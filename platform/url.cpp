#include "platform/url.h"

#include <system_error>

namespace tambrel {

URL URL::fileURLWithPath(std::string_view pathText)
{
    std::filesystem::path p{std::string(pathText)};
    if (p.is_relative()) {
        std::error_code ec;
        std::filesystem::path cwd = std::filesystem::current_path(ec);
        if (ec) cwd = "/";
        p = cwd / p;
    }
    // Collapse "." and ".." lexically, as a file URL's standard form does,
    // without resolving symbolic links.
    p = p.lexically_normal();
    return URL{std::move(p)};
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
    return URL{p.empty() ? std::filesystem::path("/") : p};
}

} // namespace tambrel
