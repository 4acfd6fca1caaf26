#include "platform/serial_queue.h"

#include "platform/process_control.h"

namespace tambrel {

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label)
{
    return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label)));
}

namespace {

// Thread names hold 15 characters: the label's last two parts say the most
// ("org.tambrel.pulse.callbacks" -> "pulse.callbacks").
std::string threadNameOf(const std::string& label)
{
    auto cut = label.rfind('.');
    if (cut != std::string::npos && cut > 0) cut = label.rfind('.', cut - 1);
    std::string name = cut == std::string::npos ? label : label.substr(cut + 1);
    return name.substr(0, 15);
}

} // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {}

SerialQueue::~SerialQueue()
{
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        thread = std::move(thread_);
    }
    state_->wake.notify_one();
    if (!thread.joinable()) return; // never got work
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach(); // the last holder let go from inside a work item
    else
        thread.join();
}

void SerialQueue::async(Work work)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->ring.push(std::move(work));
        if (!thread_.joinable()) {
            auto started = startThreadWithSignalsBlocked(
                [state = state_, name = threadNameOf(label_)] { run(state, name); });
            // Work left without a thread would never run, and a stop waits
            // on some of it: no recording can go on from here.
            if (!started)
                failProcess("cannot start the thread of queue " + label_ + ": " +
                            started.error().description);
            thread_ = std::move(*started);
            threadId_.store(thread_.get_id());
        }
    }
    state_->wake.notify_one();
}

bool SerialQueue::isCurrent() const
{
    return threadId_.load() == std::this_thread::get_id();
}

void SerialQueue::run(const std::shared_ptr<State>& state, const std::string& threadName)
{
    nameThisThread(threadName);
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->ring.empty(); });
        if (state->ring.empty()) return; // stopping and drained
        Work work = state->ring.pop();
        lock.unlock();
        work();
        work = nullptr; // release captures outside the lock
        lock.lock();
    }
}

} // namespace tambrel
