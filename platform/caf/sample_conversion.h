// Conversion of captured audio (32-bit float or 16-bit integer, interleaved
// or planar) to the file's interleaved 16-bit samples.
#pragma once

#include "platform/audio_format.h"

#include <bit>
#include <cstdint>
#include <span>

namespace tambrel::caf {

static_assert(std::endian::native == std::endian::little,
              "samples are stored in native order, which must be little-endian");

// Full scale is 32768: +1.0 clips to 32767, -1.0 is -32768. Rounds to the
// nearest integer (halves to even); NaN becomes 0.
inline std::int16_t floatToInt16(float x)
{
    float s = x * 32768.0f;
    if (!(s == s)) s = 0.0f;
    s = s < -32768.0f ? -32768.0f : s;
    s = s > 32767.0f ? 32767.0f : s;
    // Adding and removing 1.5 * 2^23 rounds to an integer in the current
    // (nearest-even) mode without a libm call, so the loop vectorises.
    constexpr float roundingBias = 12582912.0f;
    s = (s + roundingBias) - roundingBias;
    return static_cast<std::int16_t>(static_cast<std::int32_t>(s));
}

// Writes frames [firstFrame, firstFrame + frameCount) of a buffer of
// bufferFrames frames laid out as `format` to `out`, interleaved int16.
// The caller has checked that `data` holds the whole buffer.
void convertToInt16(std::span<const std::byte> data, const AudioStreamDescription& format,
                    std::int64_t bufferFrames, std::int64_t firstFrame, std::int64_t frameCount,
                    std::int16_t* out);

} // namespace tambrel::caf
