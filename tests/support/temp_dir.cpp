/*
 * Makes uniquely named folders with mkdtemp and deletes them with their contents. An empty path_
 * marks an object that owns nothing; moves leave their source that way, so each folder has one
 * owner to remove it.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

namespace tambrel::testing {

Result<TempDir> TempDir::create(const std::string& prefix)
{
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy of
    // the prefix.
    std::vector<char> pattern(prefix.begin(), prefix.end());
    for (char c : std::string("XXXXXX"))
        pattern.push_back(c);
    pattern.push_back('\0');
    if (::mkdtemp(pattern.data()) == nullptr) return posixError(errno, "mkdtemp " + prefix);
    return TempDir(std::filesystem::path(pattern.data()));
}

TempDir::TempDir()
{
    auto made = create();
    if (!made) {
        ADD_FAILURE() << "no temporary folder: " << made.error().description;
        return;
    }
    // Emptying made's path keeps its destructor, which runs as this constructor ends, from
    // deleting the folder just taken over.
    path_ = std::exchange(made->path_, {});
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept
{
    if (this != &other) {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempDir::~TempDir()
{
    if (path_.empty()) return;
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them removable first.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
}

} // namespace tambrel::testing
