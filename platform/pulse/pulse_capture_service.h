// The capture service on Linux: the sound server's outputs through libpulse.
#pragma once

#include "platform/media_services.h"

namespace tambrel {

std::shared_ptr<CaptureService> makePulseCaptureService();

} // namespace tambrel
