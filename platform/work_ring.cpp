/*
 * Keeps queued work in a circular vector with the oldest item at head_; a push that finds it full
 * moves the items to a larger one.
 */
#include "platform/work_ring.h"

#include <algorithm>

namespace tambrel {

void WorkRing::push(Work work)
{
    if (count_ == slots_.size()) {
        // Grow and unwrap; only happens until the deepest backlog is reached.
        std::vector<Work> grown(std::max<std::size_t>(16, slots_.size() * 2));
        for (std::size_t i = 0; i < count_; ++i)
            grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_ = std::move(grown);
        head_ = 0;
    }
    slots_[(head_ + count_) % slots_.size()] = std::move(work);
    ++count_;
}

Work WorkRing::pop()
{
    Work work = std::move(slots_[head_]);
    // A moved-from std::function has an unspecified value; clearing it keeps no captures alive.
    slots_[head_] = nullptr;
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return work;
}

} // namespace tambrel
