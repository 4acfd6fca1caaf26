// The process-wide state of the recorder and its entry point. Each global is
// set once, on the main thread, during start-up, before any thread that reads
// it exists, and is never replaced.
#pragma once

#include "capture/audio_capture.h"
#include "platform/signal_source.h"
#include "platform/media_services.h"

#include <chrono>
#include <functional>
#include <memory>

namespace tambrel {

extern std::shared_ptr<AudioCapture> capture;
extern std::shared_ptr<SignalSource> termSource;
extern std::shared_ptr<SignalSource> intSource;
extern std::function<void()> onStop;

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
