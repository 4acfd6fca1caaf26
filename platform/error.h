// Errors travel as values: a domain, a code and a text a person can act on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tambrel {

struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string description;

    // Hosts read this text verbatim after "ERROR: ".
    const std::string& localizedDescription() const { return description; }

    friend bool operator==(const Error&, const Error&) = default;
};

// Domain of the errors that the platform layer raises itself (as opposed to
// the session's own "Tambrel" errors).
inline constexpr const char* platformErrorDomain = "tambrel.platform";
// Domain of errors that carry an errno value as their code.
inline constexpr const char* posixErrorDomain = "posix";

Error posixError(int errnoValue, const std::string& what);

// An operation that either yields a value or fails with one error.
template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T& operator*() { return *value_; }
    T* operator->() { return &*value_; }
    const Error& error() const { return *error_; }

private:
    std::optional<T> value_;
    std::optional<Error> error_;
};

// For operations that produce nothing but may fail.
using Status = std::optional<Error>;

} // namespace tambrel
