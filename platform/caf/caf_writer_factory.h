// Our CAF media writer, behind the MediaWriterFactory interface.
#pragma once

#include "platform/media_writer.h"

namespace tambrel {

std::shared_ptr<MediaWriterFactory> makeCafWriterFactory();

} // namespace tambrel
