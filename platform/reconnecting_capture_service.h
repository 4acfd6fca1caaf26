// A capture service whose streams reconnect after their sound server went
// away (see platform/reconnecting_stream.h); everything else is the wrapped
// service's.
#pragma once

#include "platform/delay_clock.h"
#include "platform/media_services.h"
#include "platform/reconnecting_stream.h"

#include <memory>

namespace tambrel {

// The clock times the pauses and the window; it outlives the service.
std::shared_ptr<CaptureService> makeReconnectingCaptureService(std::shared_ptr<CaptureService> service,
                                                               ReconnectPolicy policy = {},
                                                               const DelayClock& clock = steadyDelayClock());

} // namespace tambrel
