/*
 * Turns a PCM format and a count of sample bytes into CAF header bytes. Settings must pass
 * isSupported first, as fromSettings narrows them unchecked. Both encoders take the data chunk's
 * size from dataChunkSize, so a whole header and a lone size field agree.
 */
#include "platform/caf/caf_format.h"

#include <bit>
#include <cstring>

namespace tambrel::caf {

namespace {

// The first character lands in the top byte: 'lpcm' gives 0x6C70636D.
constexpr std::uint32_t fourCC(const char (&code)[5])
{
    return std::uint32_t(std::uint8_t(code[0])) << 24 | std::uint32_t(std::uint8_t(code[1])) << 16 |
           std::uint32_t(std::uint8_t(code[2])) << 8 | std::uint32_t(std::uint8_t(code[3]));
}

constexpr std::uint32_t linearPcmFlagIsLittleEndian = 1u << 1;

// Appends big-endian fields to a fixed buffer.
class BigEndianWriter {
public:
    explicit BigEndianWriter(std::byte* out) : out_(out) {}
    void u16(std::uint16_t v) { put(v, 2); }
    void u32(std::uint32_t v) { put(v, 4); }
    void u64(std::uint64_t v) { put(v, 8); }
    void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }

private:
    // Highest byte first, whatever the host's order: 0x1234 as 2 bytes goes out as 12, 34. The end
    // of the buffer is not checked, so the caller's fields must fit it.
    void put(std::uint64_t v, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i)
            *out_++ = std::byte(std::uint8_t(v >> (8 * i)));
    }
    std::byte* out_;
};

// Counts the edit count too: 0 sample bytes give 4, 400 give 404.
std::uint64_t dataChunkSize(std::int64_t audioBytes)
{
    return std::uint64_t(audioBytes) + editCountBytes;
}

} // namespace

bool isSupported(const AudioOutputSettings& s)
{
    return s.formatID == audioFormatLinearPCM && s.sampleRate >= minSampleRate &&
           s.sampleRate <= maxSampleRate && s.numberOfChannels >= 1 && s.numberOfChannels <= maxChannels &&
           s.bitDepth == 16 && !s.isBigEndian && !s.isFloat && !s.isNonInterleaved;
}

PcmFormat PcmFormat::fromSettings(const AudioOutputSettings& s)
{
    return PcmFormat{std::uint32_t(s.sampleRate), std::uint32_t(s.numberOfChannels)};
}

std::array<std::byte, headerBytes> encodeHeader(const PcmFormat& format, std::int64_t audioBytes)
{
    // The fields below fill headerBytes exactly: 8 for the file header, 44 for 'desc', 16 up to
    // the first sample.
    std::array<std::byte, headerBytes> header{};
    BigEndianWriter w(header.data());
    w.u32(fourCC("caff"));
    w.u16(1); // file version
    w.u16(0); // file flags

    w.u32(fourCC("desc"));
    w.u64(descBytes);
    w.f64(double(format.sampleRate));
    w.u32(fourCC("lpcm"));
    w.u32(linearPcmFlagIsLittleEndian);
    // A packet is one frame, so stereo gives 4.
    w.u32(format.bytesPerFrame()); // bytes per packet
    w.u32(1);                      // frames per packet
    w.u32(format.channelCount);
    w.u32(16); // bits per channel

    w.u32(fourCC("data"));
    w.u64(dataChunkSize(audioBytes));
    w.u32(0); // edit count
    return header;
}

std::array<std::byte, 8> encodeDataSize(std::int64_t audioBytes)
{
    std::array<std::byte, 8> field{};
    BigEndianWriter(field.data()).u64(dataChunkSize(audioBytes));
    return field;
}

} // namespace tambrel::caf
