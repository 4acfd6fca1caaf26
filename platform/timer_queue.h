// A serial queue that also runs work at a deadline on a clock: one thread of
// its own runs submitted work in order, and each timer once its deadline has
// come. For logic that retries with pauses; a test hands in a clock it moves
// by hand.
#pragma once

#include "platform/delay_clock.h"
#include "platform/work_ring.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tambrel {

class TimerQueue {
public:
    using TimePoint = DelayClock::TimePoint;

    // The thread starts with the first work or timer. The clock outlives the queue.
    static std::shared_ptr<TimerQueue> create(std::string label, const DelayClock& clock);
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    const DelayClock& clock() const { return clock_; }
    // Both safe from any thread, the queue's own included. Work runs before
    // timers that are due; timers run earliest first, equal deadlines in the
    // order they were set. Timers still waiting when the last holder lets go
    // never run. A thread that cannot start ends the process, as for a
    // SerialQueue.
    void async(Work work);
    void asyncAfter(TimePoint deadline, Work work);
    bool isCurrent() const;

private:
    TimerQueue(std::string label, const DelayClock& clock);

    struct Timer {
        TimePoint deadline;
        std::uint64_t order;
        Work work;
    };
    // Shared with the thread, which may outlive the queue object when the
    // last holder lets go from inside a work item.
    struct State {
        explicit State(const DelayClock& c) : clock(c) {}
        const DelayClock& clock;
        std::mutex mutex; // guards the four fields below
        std::condition_variable wake;
        WorkRing ring;
        std::vector<Timer> timers;
        std::uint64_t order = 0;
        bool stopping = false;
    };
    void ensureThread(std::unique_lock<std::mutex>& lock);
    static void run(const std::shared_ptr<State>& state, const std::string& threadName);

    const std::string label_;
    const DelayClock& clock_;
    const std::shared_ptr<State> state_;
    std::thread thread_;                      // guarded by state_->mutex: started by the first work
    std::atomic<std::thread::id> threadId_{}; // atomic: isCurrent() reads it from any thread
};

} // namespace tambrel
