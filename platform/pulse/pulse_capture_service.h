// The capture service on Linux: the sound server's outputs through libpulse.
#pragma once

#include "platform/media_services.h"

#include <cstdint>
#include <functional>

namespace tambrel {

// Faults a test injects to see what the service does about them; the
// product passes none. Each is asked with the loop lock held.
struct PulseFaults {
    // False: libpulse is taken to have refused the timer (PulseLoop::TimerGate).
    std::function<bool(std::uint64_t delayMicroseconds)> timerGate;
    // False: the next read of the recording fails as pa_stream_peek can.
    std::function<bool()> readGate;
};

std::shared_ptr<CaptureService> makePulseCaptureService(PulseFaults faults = {});

} // namespace tambrel
