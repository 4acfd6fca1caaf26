// Audio formats: how the samples of a buffer are laid out, the buffer that
// lends them, and the settings the writer's input is made with. Shared by the
// capture service, the session and the writer, and about nothing else.
#pragma once

#include "platform/media_time.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace tambrel {

enum class SampleFormat { float32, int16 };

// How the samples of an audio buffer are laid out.
struct AudioStreamDescription {
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    SampleFormat format = SampleFormat::float32;
    // Interleaved: frame after frame. Otherwise one plane per channel, the
    // planes one after another in `data`, each frameCount samples long.
    bool interleaved = true;

    std::size_t bytesPerSample() const { return format == SampleFormat::float32 ? 4 : 2; }
    friend bool operator==(const AudioStreamDescription&, const AudioStreamDescription&) = default;
};

// One buffer of media, lent to a callback for its duration only: whoever
// receives it copies what it keeps. Screen frames carry no audio fields.
struct SampleBuffer {
    bool dataReady = true;
    CMTime presentationTimeStamp;
    AudioStreamDescription format;
    std::int64_t frameCount = 0;
    std::span<const std::byte> data;
};

// True when the buffer's data can be used now.
inline bool sampleBufferDataIsReady(const SampleBuffer& buffer)
{
    return buffer.dataReady;
}
// When the buffer's first sample was played.
inline CMTime sampleBufferGetPresentationTimeStamp(const SampleBuffer& buffer)
{
    return buffer.presentationTimeStamp;
}

// The audio input's output settings: the seven keys the session gives.
struct AudioOutputSettings {
    std::uint32_t formatID = 0; // 'lpcm' = 0x6C70636D for linear PCM
    std::int64_t sampleRate = 0;
    std::int64_t numberOfChannels = 0;
    std::int64_t bitDepth = 0;
    bool isBigEndian = false;
    bool isFloat = false;
    bool isNonInterleaved = false;

    friend bool operator==(const AudioOutputSettings&, const AudioOutputSettings&) = default;
};

inline constexpr std::uint32_t audioFormatLinearPCM = 0x6C70636D; // 'lpcm'

} // namespace tambrel
