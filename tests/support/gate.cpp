/*
 * Threads sleep on a condition variable until open_ is true.
 */
#include "tests/support/gate.h"

namespace tambrel::testing {

void Gate::pass()
{
    std::unique_lock lock(mutex_);
    ++waiting_;
    // A shut() before a woken thread relocks keeps it waiting.
    opened_.wait(lock, [&] { return open_; });
    --waiting_;
}

void Gate::shut()
{
    std::lock_guard lock(mutex_);
    open_ = false;
}

void Gate::open()
{
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    opened_.notify_all();
}

int Gate::waiting() const
{
    // Threads asleep in pass() have released this mutex.
    std::lock_guard lock(mutex_);
    return waiting_;
}

} // namespace tambrel::testing
