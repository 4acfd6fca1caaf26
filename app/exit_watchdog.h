// The exit watchdog: a thread of its own that runs the armed work once the
// earliest armed deadline has passed. It needs nothing of the main queue, so
// a stop that blocks the main thread (a call into a service that never
// returns) cannot hold it up.
#pragma once

#include "platform/delay_clock.h"
#include "platform/error.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tambrel {

class ExitWatchdog {
public:
    using TimePoint = DelayClock::TimePoint;

    // Starts the thread, which waits on `clock` (the monotonic one in the
    // program); failure() says when no thread could be had (start-up reports
    // that).
    explicit ExitWatchdog(const DelayClock& clock = steadyDelayClock());
    // The process never gets here (it ends by exit); tests do: the thread is
    // told to give up and joined.
    ~ExitWatchdog();
    ExitWatchdog(const ExitWatchdog&) = delete;
    ExitWatchdog& operator=(const ExitWatchdog&) = delete;

    // From any thread. The earliest deadline armed stands, with its work; a
    // later one changes nothing. Never cancelled.
    void arm(TimePoint deadline, std::function<void()> work);

    const DelayClock& clock() const { return clock_; }
    // Why the watchdog cannot run (no thread), or nothing; the description is
    // the reason alone.
    const Status& failure() const { return failure_; }

private:
    void run();

    const DelayClock& clock_;
    std::mutex mutex_; // guards the three fields below
    std::condition_variable changed_;
    std::optional<TimePoint> deadline_;
    std::function<void()> work_;
    bool quitting_ = false;
    Status failure_;     // set by the constructor only
    std::thread thread_; // last: it starts once everything above exists
};

} // namespace tambrel
