// The capture service on Linux: the sound server's outputs through libpulse.
#pragma once

#include "platform/media_services.h"

#include <cstdint>
#include <functional>

namespace tambrel {

// `timerGate` (PulseLoop::TimerGate) lets a test refuse timers; the product
// passes none.
std::shared_ptr<CaptureService>
makePulseCaptureService(std::function<bool(std::uint64_t delayMicroseconds)> timerGate = {});

} // namespace tambrel
