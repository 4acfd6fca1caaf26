// Whether a location can receive a new file, asked before a writer is made.
#pragma once

#include "platform/error.h"
#include "platform/url.h"

namespace tambrel::caf {

// Fails when the location names a folder or an existing item, or when its
// folder is missing, is no folder, or cannot be written.
Status checkOutputLocation(const URL& location);

} // namespace tambrel::caf
