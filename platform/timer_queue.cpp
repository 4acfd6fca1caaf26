/*
 * Runs submitted work and timers one at a time on a single thread, which the first submission
 * starts. Callers add items to the shared state under its mutex and then signal the condition
 * variable. The loop takes ring work first, then the earliest timer that is due, and runs it with
 * the mutex released, so an item may itself submit more. The thread holds its own reference to the
 * state and can finish its loop after the queue object is gone.
 */
#include "platform/timer_queue.h"

#include "platform/process_control.h"

#include <algorithm>

namespace tambrel {

std::shared_ptr<TimerQueue> TimerQueue::create(std::string label, const DelayClock& clock)
{
    return std::shared_ptr<TimerQueue>(new TimerQueue(std::move(label), clock));
}

TimerQueue::TimerQueue(std::string label, const DelayClock& clock)
    : label_(std::move(label)), clock_(clock), state_(std::make_shared<State>(clock))
{
}

TimerQueue::~TimerQueue()
{
    // Taken out under the lock but joined after it is released: the loop needs the mutex to see
    // stopping and return.
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        thread = std::move(thread_);
    }
    state_->wake.notify_one();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach(); // the last holder let go from inside a work item
    else
        thread.join();
}

void TimerQueue::async(Work work)
{
    {
        std::unique_lock lock(state_->mutex);
        state_->ring.push(std::move(work));
        ensureThread(lock);
    }
    state_->wake.notify_one();
}

void TimerQueue::asyncAfter(TimePoint deadline, Work work)
{
    {
        std::unique_lock lock(state_->mutex);
        state_->timers.push_back(Timer{deadline, state_->order++, std::move(work)});
        ensureThread(lock);
    }
    state_->wake.notify_one();
}

bool TimerQueue::isCurrent() const
{
    return threadId_.load() == std::this_thread::get_id();
}

void TimerQueue::ensureThread(std::unique_lock<std::mutex>&)
{
    if (thread_.joinable()) return;
    // Keeps what follows the last dot: "a.b.retry" gives "retry", and a label without a dot is
    // used whole.
    std::string name = label_.substr(label_.rfind('.') == std::string::npos ? 0 : label_.rfind('.') + 1);
    auto started = startThreadWithSignalsBlocked([state = state_, name] { run(state, name); });
    if (!started)
        failProcess("cannot start the thread of queue " + label_ + ": " + started.error().description);
    thread_ = std::move(*started);
    // The caller still holds the mutex, so the new thread cannot run an item before its id is
    // stored for isCurrent().
    threadId_.store(thread_.get_id());
}

void TimerQueue::run(const std::shared_ptr<State>& state, const std::string& threadName)
{
    nameThisThread(threadName);
    std::unique_lock lock(state->mutex);
    for (;;) {
        // Work already in the ring still runs after stopping is set.
        if (state->stopping && state->ring.empty()) return; // waiting timers are dropped
        Work work;
        if (!state->ring.empty()) {
            work = state->ring.pop();
        } else if (!state->timers.empty()) {
            auto next = std::min_element(
                state->timers.begin(), state->timers.end(), [](const Timer& a, const Timer& b) {
                    return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
                });
            const auto wait = state->clock.realWaitUntil(next->deadline);
            if (wait.count() > 0) {
                // New work, an earlier timer or the stop can end this wait early, so everything is
                // looked at again from the top.
                state->wake.wait_for(lock, wait);
                continue;
            }
            work = std::move(next->work);
            state->timers.erase(next);
        } else {
            state->wake.wait(lock);
            continue;
        }
        lock.unlock();
        work();
        work = nullptr; // release captures outside the lock
        lock.lock();
    }
}

} // namespace tambrel
