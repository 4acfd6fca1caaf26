#include "platform/caf/sample_conversion.h"

#include <cstddef>
#include <cstring>

namespace tambrel::caf {

namespace {

// Buffers are lent as bytes with no alignment promise: read through memcpy,
// which compiles to plain loads.
inline float loadFloat(const std::byte* p)
{
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline std::int16_t loadInt16(const std::byte* p)
{
    std::int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

void convertToInt16(std::span<const std::byte> data, const AudioStreamDescription& format,
                    std::int64_t bufferFrames, std::int64_t firstFrame, std::int64_t frameCount,
                    std::int16_t* out)
{
    const std::size_t channels = format.channelCount;
    const std::size_t first = std::size_t(firstFrame);
    const std::size_t frames = std::size_t(frameCount);
    const std::byte* base = data.data();

    if (format.interleaved) {
        const std::size_t samples = frames * channels;
        const std::size_t start = first * channels;
        if (format.format == SampleFormat::int16) {
            std::memcpy(out, base + start * 2, samples * 2);
            return;
        }
        const std::byte* src = base + start * 4;
        for (std::size_t i = 0; i < samples; ++i) out[i] = floatToInt16(loadFloat(src + i * 4));
        return;
    }

    const std::size_t planeSamples = std::size_t(bufferFrames);
    for (std::size_t c = 0; c < channels; ++c) {
        if (format.format == SampleFormat::int16) {
            const std::byte* plane = base + (c * planeSamples + first) * 2;
            for (std::size_t i = 0; i < frames; ++i) out[i * channels + c] = loadInt16(plane + i * 2);
        } else {
            const std::byte* plane = base + (c * planeSamples + first) * 4;
            for (std::size_t i = 0; i < frames; ++i)
                out[i * channels + c] = floatToInt16(loadFloat(plane + i * 4));
        }
    }
}

} // namespace tambrel::caf
