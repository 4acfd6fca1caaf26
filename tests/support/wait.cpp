/*
 * Polls on the caller's thread, testing the condition before the clock, so it is tried at least
 * once even with a zero deadline.
 */
#include "tests/support/wait.h"

#include <thread>

namespace tambrel::testing {

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
             std::chrono::milliseconds interval)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

} // namespace tambrel::testing
