// A clock that moves only when the test moves it, for logic that waits on
// deadlines: a five-second delay is then checked without five seconds.
#pragma once

#include "platform/delay_clock.h"

#include <atomic>
#include <chrono>

namespace tambrel::testing {

class ManualClock final : public DelayClock {
public:
    TimePoint now() const override { return TimePoint(Duration(ticks_.load())); }

    std::chrono::milliseconds realWaitUntil(TimePoint deadline) const override
    {
        // Waiters on other threads nap briefly and look again, so a move of
        // the clock is seen within a millisecond and no wake-up can be lost.
        return now() >= deadline ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1);
    }

    // From any thread.
    void advance(Duration by) { ticks_.fetch_add(by.count()); }

private:
    // Starts well after the epoch, as the steady clock does, so a deadline
    // just before "now" is still a valid time point.
    std::atomic<Duration::rep> ticks_{std::chrono::duration_cast<Duration>(std::chrono::hours(1)).count()};
};

} // namespace tambrel::testing
