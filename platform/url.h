// File locations: absolute, built from a path text the way a file URL is (a
// relative text refers to the working directory).
#pragma once

#include "platform/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tambrel {

class URL {
public:
    // The text is taken as a file-system path, not parsed further: no tilde
    // expansion, no test that anything exists, symbolic links left as they
    // are, "." and ".." kept for the kernel to resolve. A relative text is put
    // after the working directory; when that cannot be named (it was
    // removed), the location stays relative and is unusable.
    static URL fileURLWithPath(std::string_view pathText);

    // Why the location cannot be used, when it cannot.
    const std::optional<Error>& unusableReason() const { return unusable_; }

    const std::filesystem::path& path() const { return path_; }
    std::string pathString() const { return path_.string(); }
    // The folder that holds this location.
    URL deletingLastPathComponent() const;

    friend bool operator==(const URL&, const URL&) = default;

private:
    URL(std::filesystem::path path, std::optional<Error> unusable)
        : path_(std::move(path)), unusable_(std::move(unusable))
    {
    }
    std::filesystem::path path_;
    std::optional<Error> unusable_;
};

} // namespace tambrel
