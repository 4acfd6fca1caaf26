// Work items and the ring that queues them, for the serial queues and the
// main queue.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace tambrel {

using Work = std::function<void()>;

// FIFO of work items kept in a ring that only grows: once it has reached the
// depth a stream needs, enqueueing allocates nothing (small closures fit in
// std::function's inline storage). Not thread-safe: its owner locks.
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

} // namespace tambrel
