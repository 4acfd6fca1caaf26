/*
 * Checks the location itself, then its folder, and returns the first failure as a POSIX error,
 * creating nothing.
 */
#include "platform/caf/output_location.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace tambrel::caf {

Status checkOutputLocation(const URL& location)
{
    const std::string path = location.pathString();
    const std::string what = "cannot create " + path;
    if (!location.path().has_filename()) return posixError(EISDIR, what);

    struct stat st {};
    // lstat does not follow a link, so even a dangling one counts as an existing item.
    if (::lstat(path.c_str(), &st) == 0) return posixError(S_ISDIR(st.st_mode) ? EISDIR : EEXIST, what);
    // ENOENT also covers a missing folder, which the stat below then reports by name.
    if (errno != ENOENT) return posixError(errno, what);

    const std::string folder = location.deletingLastPathComponent().pathString();
    const std::string inFolder = what + " in " + folder;
    if (::stat(folder.c_str(), &st) != 0) return posixError(errno, inFolder);
    if (!S_ISDIR(st.st_mode)) return posixError(ENOTDIR, inFolder);
    // Also catches a read-only file system, which binds root too.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return posixError(errno, inFolder);
    return std::nullopt;
}

} // namespace tambrel::caf
