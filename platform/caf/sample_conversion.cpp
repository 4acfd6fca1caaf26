/*
 * Turns a range of frames from a lent PCM buffer, int16 or float32, interleaved or planar, into
 * interleaved int16. convertToInt16 picks the path by layout and sample type: int16 samples are
 * copied unscaled, interleaved float and stereo planar float go eight at a time where SSE2 exists,
 * and the rest runs one sample at a time. Vector and scalar code must agree exactly, since the
 * tail of a range takes the scalar path.
 */
#include "platform/caf/sample_conversion.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// Eight floats to eight int16, exactly as floatToInt16 does it: the
// compiler will not vectorise the scalar form (its compares may trap), so
// this is spelled out. cvtps2dq rounds in the default nearest-even mode.
inline __m128i convert8(const std::byte* src)
{
    const __m128 scale = _mm_set1_ps(32768.0f);
    const __m128 low = _mm_set1_ps(-32768.0f);
    const __m128 high = _mm_set1_ps(32767.0f);
    auto four = [&](const std::byte* p) {
        __m128 v = _mm_mul_ps(_mm_loadu_ps(reinterpret_cast<const float*>(p)), scale);
        // Must come before the clamp: max_ps returns its second operand for a NaN, which would
        // give -32768 instead of silence.
        v = _mm_and_ps(v, _mm_cmpord_ps(v, v)); // NaN to 0
        // 1.0 scales to 32768 and is held at 32767, while -1.0 gives exactly -32768. Clamping as
        // floats also keeps huge values out of the int32 conversion, which turns anything out of
        // range into INT_MIN.
        v = _mm_min_ps(_mm_max_ps(v, low), high);
        return _mm_cvtps_epi32(v);
    };
    return _mm_packs_epi32(four(src), four(src + 16));
}
#endif

void convertInterleavedFloat(const std::byte* src, std::size_t samples, std::int16_t* out)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= samples; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), convert8(src + i * 4));
#endif
    for (; i < samples; ++i)
        out[i] = floatToInt16(loadFloat(src + i * 4));
}

void convertStereoPlanarFloat(const std::byte* left, const std::byte* right, std::size_t frames,
                              std::int16_t* out)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= frames; i += 8) {
        const __m128i l = convert8(left + i * 4);
        const __m128i r = convert8(right + i * 4);
        // The low halves give frames 0 to 3 as left-right pairs, the high halves frames 4 to 7.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi16(l, r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 8), _mm_unpackhi_epi16(l, r));
    }
#endif
    for (; i < frames; ++i) {
        out[2 * i] = floatToInt16(loadFloat(left + i * 4));
        out[2 * i + 1] = floatToInt16(loadFloat(right + i * 4));
    }
}

} // namespace

// The range must lie within bufferFrames, and out needs room for frameCount times the channel
// count.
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
        if (format.format == SampleFormat::int16)
            std::memcpy(out, base + start * 2, samples * 2);
        else
            convertInterleavedFloat(base + start * 4, samples, out);
        return;
    }

    // Planes lie back to back, each as long as the whole buffer rather than the range: with 480
    // frames and firstFrame 100, the right channel starts at sample 580, byte 2320 for floats.
    const std::size_t planeSamples = std::size_t(bufferFrames);
    if (format.format == SampleFormat::float32 && channels == 2) {
        convertStereoPlanarFloat(base + first * 4, base + (planeSamples + first) * 4, frames, out);
        return;
    }
    for (std::size_t c = 0; c < channels; ++c) {
        if (format.format == SampleFormat::int16) {
            const std::byte* plane = base + (c * planeSamples + first) * 2;
            for (std::size_t i = 0; i < frames; ++i)
                out[i * channels + c] = loadInt16(plane + i * 2);
        } else {
            const std::byte* plane = base + (c * planeSamples + first) * 4;
            for (std::size_t i = 0; i < frames; ++i)
                out[i * channels + c] = floatToInt16(loadFloat(plane + i * 4));
        }
    }
}

} // namespace tambrel::caf
