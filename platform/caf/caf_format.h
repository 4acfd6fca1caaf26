// The Core Audio Format layout we write: file header, 'desc' chunk, 'data'
// chunk (edit count, then the samples, which run to the end of the file).
// Chunk fields are big-endian; the 16-bit samples are little-endian.
#pragma once

#include "platform/audio_format.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tambrel::caf {

// The linear-PCM formats this writer produces: 16-bit little-endian signed
// integers, interleaved, at any channel count and rate within these bounds.
inline constexpr std::int64_t maxChannels = 32;
inline constexpr std::int64_t minSampleRate = 1000;
inline constexpr std::int64_t maxSampleRate = 768000;

bool isSupported(const AudioOutputSettings& settings);

struct PcmFormat {
    std::uint32_t sampleRate = 48000;
    std::uint32_t channelCount = 2;

    std::uint32_t bytesPerFrame() const { return channelCount * 2; }
    // Only meaningful for settings that isSupported() accepts.
    static PcmFormat fromSettings(const AudioOutputSettings& settings);
};

inline constexpr std::size_t fileHeaderBytes = 8;
inline constexpr std::size_t chunkHeaderBytes = 12;
inline constexpr std::size_t descBytes = 32;
inline constexpr std::size_t editCountBytes = 4;
// Where the data chunk's 64-bit size field sits.
inline constexpr std::size_t dataSizeOffset = fileHeaderBytes + chunkHeaderBytes + descBytes + 4;
// Where the first sample sits; everything before it is `headerBytes`.
inline constexpr std::size_t audioOffset =
    fileHeaderBytes + chunkHeaderBytes + descBytes + chunkHeaderBytes + editCountBytes;
inline constexpr std::size_t headerBytes = audioOffset;

// The whole header for a file that holds audioBytes of samples.
std::array<std::byte, headerBytes> encodeHeader(const PcmFormat& format, std::int64_t audioBytes);
// The data chunk's size field (edit count plus samples) for audioBytes.
std::array<std::byte, 8> encodeDataSize(std::int64_t audioBytes);

} // namespace tambrel::caf
