#include "platform/caf/caf_writer_factory.h"
#include "platform/media_services.h"
#include "platform/posix_file_manager.h"
#include "platform/pulse/pulse_capture_service.h"

namespace tambrel {

MediaServices linuxMediaServices()
{
    return MediaServices{
        makePulseCaptureService(),
        makeCafWriterFactory(),
        std::make_shared<PosixFileManager>(),
    };
}

} // namespace tambrel
