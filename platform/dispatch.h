// Serial queues, the main queue with its loop, signal sources and the start
// task: the small dispatch layer the rest of the program is written against.
#pragma once

#include "platform/delay_clock.h"
#include "platform/error.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tambrel {

using Work = std::function<void()>;

// FIFO of work items kept in a ring that only grows: once it has reached the
// depth a stream needs, enqueueing allocates nothing (small closures fit in
// std::function's inline storage).
class WorkRing {
public:
    bool empty() const { return count_ == 0; }
    void push(Work work);
    Work pop();

private:
    std::vector<Work> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// A thread of its own that runs submitted work one item at a time, in order.
// The thread starts when the queue first gets work, so a queue that is never
// used costs no thread; it is named after the label's last two parts. The
// queue lives as long as any holder; its thread ends once the last holder
// lets go and the work already submitted has run.
class SerialQueue {
public:
    static std::shared_ptr<SerialQueue> create(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    // Safe from any thread, including the queue's own. When the queue's
    // thread cannot be started the process cannot go on: the line says so
    // and the process ends with status 2 (see failProcess).
    void async(Work work);
    // True when called from the queue's own thread.
    bool isCurrent() const;

private:
    explicit SerialQueue(std::string label);

    // Shared with the queue's thread, which may outlive the queue object when
    // the last holder lets go from inside a work item.
    struct State {
        std::mutex mutex; // guards ring and stopping
        std::condition_variable wake;
        WorkRing ring;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<State>& state, const std::string& threadName);

    const std::string label_;
    const std::shared_ptr<State> state_;
    std::thread thread_;                      // guarded by state_->mutex: started by the first async()
    std::atomic<std::thread::id> threadId_{}; // atomic: isCurrent() reads it from any thread
};

// The main thread's loop: runs work submitted to the main queue, timers on
// its clock, and signal events. The process has one, shared(), on the
// monotonic clock; a test may make its own on a clock it moves by hand.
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

private:
    friend class SignalSource;
    void dispatchSignal(int signalNumber);

    struct Timer {
        TimePoint deadline;
        std::uint64_t order;
        Work work;
    };

    const DelayClock& clock_;
    Status failure_;   // set by the constructor only
    int wakeFd_ = -1;  // eventfd: written by async(), read by the loop
    std::mutex mutex_; // guards the three fields below
    WorkRing ring_;
    std::vector<Timer> timers_;
    std::uint64_t timerOrder_ = 0;
    bool stopRequested_ = false;
};

// Reports one signal as events whose handler runs on the main queue.
//
// On Linux a signal whose action is "ignore" is discarded before anything can
// see it, so "ignore the signal but let the source report it" is realised by
// routeSignalToSources(): the signal is blocked and read from a signalfd that
// the main loop watches. Its default action therefore no longer ends the
// process, and no handler runs at an arbitrary point of some thread: the
// sources' handlers are ordinary main-loop work.
class SignalSource {
public:
    static std::shared_ptr<SignalSource> makeSignalSource(int signalNumber, MainQueue& queue);
    // Replaces the handler; only called before resume().
    void setEventHandler(Work handler);
    // Events that arrived before resume() are delivered once it has run.
    void resume();

    int signalNumber() const { return signalNumber_; }

private:
    SignalSource(int signalNumber, MainQueue& queue);
    friend class MainQueue;
    void deliver();

    const int signalNumber_;
    MainQueue& queue_;
    Work handler_;         // main thread only
    bool resumed_ = false; // main thread only
    unsigned pending_ = 0; // main thread only: events seen before resume()
};

// Stands in for signal(sig, SIG_IGN) on a signal that has a source (see
// SignalSource). Idempotent. Called on the main thread, which then blocks the
// signal; every other thread must block it too (threads of our own start with
// every signal blocked, see below), or the default action could still run
// there. Fails when the signalfd cannot be made to report the signal; the
// signal is then left as it was.
Status routeSignalToSources(int signalNumber);

// Starts a thread with every signal blocked, so that a routed signal stays
// pending for the main loop's signalfd wherever the kernel would deliver it.
// When no thread can be had the error's description is the reason alone
// ("Resource temporarily unavailable"), for the caller's own clause.
Result<std::thread> startThreadWithSignalsBlocked(std::function<void()> body);

// Runs the start sequence off the main thread, concurrently with the main
// loop; the handle is not kept. Fails as startThreadWithSignalsBlocked does.
Status launchStartTask(Work body);

// Ends the process at once with the status, from whatever thread calls it.
// Destructors and atexit handlers do not run: other threads may still be using
// what they would destroy. Every console line is a completed write(2) by then.
[[noreturn]] void exitProcess(int status);

// For a failure found where no caller can take an error (a queue whose
// thread cannot start): writes "ERROR: " and the reason as one line to
// standard error in a single write(2), then ends the process with status 2.
[[noreturn]] void failProcess(const std::string& reason);

} // namespace tambrel
