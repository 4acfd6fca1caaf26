// The command line: `--out <path>`; everything else is skipped.
#pragma once

#include "platform/url.h"

#include <optional>

namespace tambrel {

// The output location named by the first "--out" that has a following
// argument (whatever that argument holds), or nothing.
std::optional<URL> parseArgs(int argc, const char* const* argv);

} // namespace tambrel
