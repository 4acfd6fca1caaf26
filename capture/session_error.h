// The failures the capture session raises itself.
#pragma once

#include "platform/error.h"

namespace tambrel {

// Builds the errors that start() returns when no service supplied one, giving each code a fixed
// domain, number and message.
inline constexpr const char* sessionErrorDomain = "Tambrel";

// The switch in sessionError() repeats these numbers as literals, so change both together.
enum class SessionErrorCode : std::int64_t {
    noDisplays = 1,
    inputRejected = 2,
    contentUnanswered = 3,
    startUnanswered = 4,
};

inline Error sessionError(SessionErrorCode code)
{
    switch (code) {
    case SessionErrorCode::noDisplays:
        return Error{sessionErrorDomain, 1, "no displays available"};
    case SessionErrorCode::inputRejected:
        return Error{sessionErrorDomain, 2, "asset writer rejected audio input"};
    case SessionErrorCode::contentUnanswered:
        // The 10 seconds here and below restate serviceAnswerBound by hand.
        return Error{
            sessionErrorDomain, 3,
            "cannot list the outputs to record: the capture service did not answer within 10 seconds"};
    case SessionErrorCode::startUnanswered:
        return Error{sessionErrorDomain, 4,
                     "cannot start the capture: the capture service did not answer within 10 seconds"};
    }
    // Reached only by a value outside the enumerators: a cast 9 keeps 9 as its number.
    return Error{sessionErrorDomain, static_cast<std::int64_t>(code), "unknown session error"};
}

} // namespace tambrel
