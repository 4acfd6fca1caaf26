// Placeholder until the libpulse capture service lands.
#include "platform/pulse/pulse_capture_service.h"

namespace tambrel {
std::shared_ptr<CaptureService> makePulseCaptureService() { return nullptr; }
} // namespace tambrel
