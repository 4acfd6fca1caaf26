// File locations: always absolute, built from a path text the way a file URL
// is (a relative text refers to the working directory).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tambrel {

class URL {
public:
    // The text is taken as a file-system path, not parsed further: no tilde
    // expansion, no test that anything exists, symbolic links left as they are.
    static URL fileURLWithPath(std::string_view pathText);

    const std::filesystem::path& path() const { return path_; }
    std::string pathString() const { return path_.string(); }
    // The folder that holds this location.
    URL deletingLastPathComponent() const;

    friend bool operator==(const URL&, const URL&) = default;

private:
    explicit URL(std::filesystem::path absolute) : path_(std::move(absolute)) {}
    std::filesystem::path path_;
};

} // namespace tambrel
