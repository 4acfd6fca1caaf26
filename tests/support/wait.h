// The one way tests wait for what another thread or process does: poll a
// condition until it holds or a deadline of real time passes. Never a fixed
// sleep; a test that needs time itself to pass uses ManualClock instead.
#pragma once

#include <chrono>
#include <functional>

namespace tambrel::testing {

// True once `condition` holds; false when it still does not at the deadline.
// Looks every `interval` (longer for a condition that runs a command).
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds deadline = std::chrono::seconds(10),
             std::chrono::milliseconds interval = std::chrono::milliseconds(1));

} // namespace tambrel::testing
