#include "platform/pulse/digital_silence.h"

#include <cstring>

namespace tambrel {

bool allSilent(std::span<const std::byte> data)
{
    // Compared in words: a whole fragment is checked in a few microseconds.
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= data.size(); i += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, data.data() + i, sizeof word);
        if (word != 0) return false;
    }
    for (; i < data.size(); ++i)
        if (data[i] != std::byte{0}) return false;
    return true;
}

std::int64_t silentFramesAtEnd(std::span<const std::byte> data, std::size_t frameBytes)
{
    if (frameBytes == 0) return 0;
    const std::size_t frames = data.size() / frameBytes;
    // Sound usually ends a chunk: its last frame settles it. Otherwise the
    // run is measured in steps of 64 frames, then frame by frame.
    constexpr std::size_t step = 64;
    std::size_t silent = 0;
    while (silent + step <= frames &&
           allSilent(data.subspan((frames - silent - step) * frameBytes, step * frameBytes)))
        silent += step;
    while (silent < frames && allSilent(data.subspan((frames - silent - 1) * frameBytes, frameBytes)))
        ++silent;
    return static_cast<std::int64_t>(silent);
}

} // namespace tambrel
