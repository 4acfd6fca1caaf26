// Placeholder until the CAF writer lands.
#include "platform/caf/caf_writer_factory.h"

namespace tambrel {
std::shared_ptr<MediaWriterFactory> makeCafWriterFactory() { return nullptr; }
} // namespace tambrel
