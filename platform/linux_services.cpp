#include "platform/caf/caf_writer_factory.h"
#include "platform/media_services.h"
#include "platform/posix_file_manager.h"
#include "platform/pulse/pulse_capture_service.h"
#include "platform/reconnecting_capture_service.h"

namespace tambrel {

MediaServices linuxMediaServices()
{
    return MediaServices{
        // A server that restarts is recorded again when it is back.
        makeReconnectingCaptureService(makePulseCaptureService()),
        makeCafWriterFactory(),
        std::make_shared<PosixFileManager>(),
    };
}

} // namespace tambrel
