#include "app/exit_watchdog.h"

#include "platform/process_control.h"

namespace tambrel {

ExitWatchdog::ExitWatchdog(const DelayClock& clock) : clock_(clock)
{
    auto started = startThreadWithSignalsBlocked([this] { run(); });
    if (!started) {
        failure_ = started.error();
        return;
    }
    thread_ = std::move(*started);
}

ExitWatchdog::~ExitWatchdog()
{
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ExitWatchdog::arm(TimePoint deadline, std::function<void()> work)
{
    {
        std::lock_guard lock(mutex_);
        if (deadline_ && *deadline_ <= deadline) return;
        deadline_ = deadline;
        work_ = std::move(work);
    }
    changed_.notify_all();
}

void ExitWatchdog::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (quitting_) return;
        if (!deadline_) {
            changed_.wait(lock);
            continue;
        }
        // Waits in slices of real time and asks the clock again: the
        // deadline is on the clock's time, which need not be real time.
        if (clock_.now() < *deadline_) {
            changed_.wait_for(lock, clock_.realWaitUntil(*deadline_));
            continue;
        }
        std::function<void()> work = std::move(work_);
        deadline_.reset();
        lock.unlock();
        work(); // in the process, an exit: nothing runs after it
        lock.lock();
    }
}

} // namespace tambrel
