/*
 * Turns the value after the first `--out` that has one into a file URL, skipping every other
 * argument.
 */
#include "app/args.h"

#include <cstring>

namespace tambrel {

std::optional<URL> parseArgs(int argc, const char* const* argv)
{
    if (argc < 2 || argv == nullptr) return std::nullopt;
    // Ends one short of argc, so argv[i + 1] is in range.
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "--out") == 0 && argv[i + 1] != nullptr)
            return URL::fileURLWithPath(argv[i + 1]);
    }
    return std::nullopt;
}

} // namespace tambrel
