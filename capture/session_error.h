// The failures the capture session raises itself.
#pragma once

#include "platform/error.h"

namespace tambrel {

inline constexpr const char* sessionErrorDomain = "Tambrel";

enum class SessionErrorCode : std::int64_t {
    noDisplays = 1,
    inputRejected = 2,
};

inline Error sessionError(SessionErrorCode code)
{
    switch (code) {
    case SessionErrorCode::noDisplays:
        return Error{sessionErrorDomain, 1, "no displays available"};
    case SessionErrorCode::inputRejected:
        return Error{sessionErrorDomain, 2, "asset writer rejected audio input"};
    }
    return Error{sessionErrorDomain, static_cast<std::int64_t>(code), "unknown session error"};
}

} // namespace tambrel
