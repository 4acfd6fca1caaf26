// The header bytes, field by field, and the file as it stands after
// startWriting and after finishing.
#include "platform/caf/caf_format.h"
#include "tests/writer/writer_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace tambrel::testing {
namespace {

// Checks CAF output byte by byte, first from the header encoder alone and then in files made by a
// running writer. The bytes() helpers and fileBytes() bring literals, encoder output and file
// contents to one vector type, so a mismatch shows as differing bytes. The expected stereo header
// is written out by hand, and only its data size field varies between the tests. That size counts
// the 4-byte edit count along with the audio, so a file without audio says 4.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values)
{
    return std::vector<std::uint8_t>(values.begin(), values.end());
}

template <std::size_t N>
std::vector<std::uint8_t> bytes(const std::array<std::byte, N>& a)
{
    std::vector<std::uint8_t> out;
    for (std::byte b : a)
        out.push_back(std::uint8_t(b));
    return out;
}

// Binary mode keeps line-end bytes untouched. A file that cannot be opened gives an empty vector,
// which then fails the comparison.
std::vector<std::uint8_t> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// 'caff' v1, 'desc' (48000.0, 'lpcm', little-endian flag, 4 bytes and 1 frame
// per packet, 2 channels, 16 bits), 'data' with edit count 0.
const std::vector<std::uint8_t> stereo48kHeaderWith(std::uint64_t dataChunkSize)
{
    std::vector<std::uint8_t> h = bytes({
        'c', 'a', 'f', 'f',  0x00, 0x01, 0x00, 0x00, 'd',  'e',  's',  'c', 0,   0,   0,   0, 0,
        0,   0,   32,  0x40, 0xE7, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00, 'l', 'p', 'c', 'm', 0, 0,
        0,   2,   0,   0,    0,    4,    0,    0,    0,    1,    0,    0,   0,   2,   0,   0, 0,
        16,  'd', 'a', 't',  'a',  0,    0,    0,    0,    0,    0,    0,   0,   0,   0,   0, 0,
    });
    // Writes the size big-endian into bytes 56 to 63: i = 0 takes the top byte (shift 56), i = 7
    // the lowest (shift 0). A size of 4 therefore only sets h[63].
    for (int i = 0; i < 8; ++i)
        h[56 + std::size_t(i)] = std::uint8_t(dataChunkSize >> (8 * (7 - i)));
    return h;
}

TEST(CafHeader, StereoAt48kHasThePublishedLayout)
{
    EXPECT_EQ(bytes(caf::encodeHeader(caf::PcmFormat{48000, 2}, 0)), stereo48kHeaderWith(4));
    // 64-bit size, edit count included; beyond 4 GiB too.
    const std::int64_t big = std::int64_t(5) << 32;
    // 5 << 32 is 20 GiB, so the upper half of the field holds 5 and the lower half only the 4 of
    // the edit count.
    EXPECT_EQ(bytes(caf::encodeHeader(caf::PcmFormat{48000, 2}, big)),
              stereo48kHeaderWith(std::uint64_t(big) + 4));
    EXPECT_EQ(bytes(caf::encodeDataSize(big)), bytes({0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x04}));
}

TEST(CafHeader, RateAndChannelsFollowTheSettings)
{
    const auto h = bytes(caf::encodeHeader(caf::PcmFormat{44100, 1}, 0));
    // 44100.0 as a big-endian double; 2 bytes per packet; 1 channel.
    EXPECT_EQ(std::vector<std::uint8_t>(h.begin() + 20, h.begin() + 28),
              bytes({0x40, 0xE5, 0x88, 0x80, 0, 0, 0, 0}));
    // One channel of 16 bits gives 2 bytes per packet, where stereo has 4.
    EXPECT_EQ(std::vector<std::uint8_t>(h.begin() + 36, h.begin() + 40), bytes({0, 0, 0, 2}));
    EXPECT_EQ(std::vector<std::uint8_t>(h.begin() + 44, h.begin() + 48), bytes({0, 0, 0, 1}));
}

TEST(CafHeader, FileIsHeaderOnlyAfterStartAndCountsEveryFrameAfterFinish)
{
    WriterRig rig;
    ASSERT_TRUE(rig.writer) << (rig.writer ? "" : "writer did not start");
    EXPECT_EQ(fileBytes(rig.path), stereo48kHeaderWith(4));

    ASSERT_TRUE(rig.appendPattern(0, 480));
    // Starts at frame 480, where the first buffer ended; 17 frames show that an uneven length is
    // not rounded.
    ASSERT_TRUE(rig.appendPattern(480, 17));
    ASSERT_TRUE(rig.finish());
    const auto file = fileBytes(rig.path);
    // 480 + 17 = 497 frames of 4 bytes are 1,988 bytes, so the finished header must say 1,992.
    const std::size_t audio = 497 * 4;
    ASSERT_EQ(file.size(), caf::headerBytes + audio);
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.begin() + caf::headerBytes),
              stereo48kHeaderWith(4 + audio));
    // Samples are little-endian 16-bit, interleaved left then right.
    const std::int16_t left0 = patternSample(0, 0), right0 = patternSample(0, 1);
    // Audio starts at byte 68, right after the edit count, with the low byte of the left sample
    // first.
    EXPECT_EQ(file[68], std::uint8_t(left0 & 0xFF));
    EXPECT_EQ(file[69], std::uint8_t((left0 >> 8) & 0xFF));
    EXPECT_EQ(file[70], std::uint8_t(right0 & 0xFF));
    EXPECT_EQ(file[71], std::uint8_t((right0 >> 8) & 0xFF));
}

} // namespace
} // namespace tambrel::testing
