// The time that delayed work waits for. The program runs on the monotonic
// clock, so a change of the wall clock moves no deadline; a test hands in a
// clock it moves by hand, so logic that waits seconds is checked at once.
#pragma once

#include <chrono>

namespace tambrel {

class DelayClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~DelayClock() = default;

    // Safe from any thread.
    virtual TimePoint now() const = 0;
    // How long a waiter may sleep, in real time, before it looks at now()
    // again to see whether `deadline` has come: never negative, and zero once
    // it has. A clock moved by hand answers with a short nap.
    virtual std::chrono::milliseconds realWaitUntil(TimePoint deadline) const = 0;
};

// The monotonic clock, for the whole process.
const DelayClock& steadyDelayClock();

} // namespace tambrel
