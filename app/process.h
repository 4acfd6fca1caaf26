// The recorder's entry point and the parts of its stop handler.
#pragma once

#include "platform/media_services.h"

#include <chrono>
#include <functional>
#include <memory>

namespace tambrel {

inline constexpr auto exitWatchdogDelay = std::chrono::duration<double>(5.0);

// The stop handler's parts, so its logic can be driven without real time or
// a real exit: arm the watchdog, which exits 0, then ask the session to stop
// with a completion that exits 0 as well.
struct StopActions {
    std::function<void(std::function<void()>)> stopSession;
    std::function<void(std::function<void()>)> scheduleWatchdog; // after exitWatchdogDelay
    std::function<void(int)> exit;
};
void runStopHandler(const StopActions& actions);

// The whole life of the process: start-up, the start task, the main loop.
// `makeServices` is called once the command line has been accepted.
int runApp(int argc, const char* const* argv, const std::function<MediaServices()>& makeServices);

} // namespace tambrel
