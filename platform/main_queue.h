// The main queue and its loop: submitted work, timers on a clock, the
// signals routed to signal sources and watched descriptors, all run on the
// thread that runs the loop.
#pragma once

#include "platform/delay_clock.h"
#include "platform/error.h"
#include "platform/work_ring.h"

#include <array>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tambrel {

class SignalSource;

// The main thread's loop: runs work submitted to the main queue, timers on
// its clock, and signal events. The process has one, shared(), on the
// monotonic clock; a test may make its own on a clock it moves by hand.
// Each queue reads the signals routed to it from a signalfd of its own.
class MainQueue {
public:
    using TimePoint = DelayClock::TimePoint;

    static MainQueue& shared();
    // Makes its descriptors; failure() says when one could not be had.
    explicit MainQueue(const DelayClock& clock);
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    const DelayClock& clock() const { return clock_; }
    // Why the loop cannot run (a descriptor it needs could not be made), or
    // nothing. A loop that cannot run hears no stop: start-up ends on it.
    const Status& failure() const { return failure_; }

    // Safe from any thread.
    void async(Work work);
    // Runs work on the main thread once the clock has reached the deadline.
    void asyncAfter(TimePoint deadline, Work work);
    // Runs the loop on the calling thread until stop() is called.
    void run();
    // Makes run() return once the current item has finished.
    void stop();

    // One pass of the loop without waiting: runs submitted work, then timers
    // whose deadline has come, earliest first (equal deadlines in the order
    // they were set), until nothing more is due. True when a stop() was among
    // the work, which it consumes. Only on the loop's own thread.
    bool runDue();

    // Watches a descriptor in the loop's poll: `ready` runs on the loop's
    // thread with what poll reported, each time it reports anything for the
    // descriptor (POLLERR, POLLHUP and POLLNVAL come unasked), for as long as
    // it returns true. Safe from any thread; a watch added while the loop
    // waits is polled from its next pass on. The descriptor stays the
    // caller's and must outlive the watch.
    using DescriptorReady = std::function<bool(short revents)>;
    std::uint64_t watchDescriptor(int fd, short events, DescriptorReady ready);
    // Ends a watch and wakes the loop, which polls the descriptor no more
    // from its next pass on. On the loop's own thread the handler never runs
    // again; on another thread a run already under way may still finish.
    void unwatchDescriptor(std::uint64_t id);

private:
    friend class SignalSource;
    friend Status routeSignalToSources(int signalNumber, MainQueue& queue);
    // The loop's thread only, before run() or from its work.
    void addSource(const std::shared_ptr<SignalSource>& source);
    Status readSignal(int signalNumber);
    void dispatchSignal(int signalNumber);

    struct Timer {
        TimePoint deadline;
        std::uint64_t order;
        Work work;
    };
    struct Watch {
        std::uint64_t id;
        int fd;
        short events;
        std::shared_ptr<DescriptorReady> ready; // shared so that it can run outside the lock
    };
    void runWatch(std::uint64_t id, short revents);

    const DelayClock& clock_;
    Status failure_;  // set by the constructor only
    int wakeFd_ = -1; // eventfd: written by async() and asyncAfter() from any thread, read by the loop
    // The signals read, their signalfd and the sources they go to: the loop's
    // thread only (set up there before the loop runs).
    int signalFd_ = -1;
    sigset_t readSignals_;
    std::array<std::weak_ptr<SignalSource>, 65> sources_;

    std::mutex mutex_; // guards the six fields below
    WorkRing ring_;
    std::vector<Timer> timers_;
    std::uint64_t timerOrder_ = 0;
    bool stopRequested_ = false;
    std::vector<Watch> watches_;
    std::uint64_t watchOrder_ = 0;
};

} // namespace tambrel
