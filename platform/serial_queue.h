// Serial queues: a thread of their own that runs submitted work in order.
#pragma once

#include "platform/work_ring.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tambrel {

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

} // namespace tambrel
