// A private folder that is removed with everything in it when it goes away.
#pragma once

#include "platform/error.h"

#include <filesystem>
#include <string>

namespace tambrel::testing {

class TempDir {
public:
    // prefix such as "/tmp/tambrel-e2e-"; six random characters are added.
    static Result<TempDir> create(const std::string& prefix = "/tmp/tambrel-test-");
    // For a test body or fixture that cannot return early: a fresh folder,
    // or, where none can be made, a failed test and an empty path.
    TempDir();

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

} // namespace tambrel::testing
