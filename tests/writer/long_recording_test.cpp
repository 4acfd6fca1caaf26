// Recordings of hours: every size and offset past 32 bits. Audio goes through
// the real writer as fast as it takes it; the independent readers seek to the
// end and read only that back, so the test stays quick.
#include "platform/caf/caf_format.h"
#include "tests/writer/writer_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

namespace tambrel::testing {
namespace {

constexpr std::int64_t rate = 48000;
constexpr std::int64_t bytesPerFrame = 4;
constexpr std::int64_t fourGiB = std::int64_t(1) << 32;

// A test that writes this much needs the room first: skipped with the reason
// where it is missing, failed where everything must run.
#define TAMBREL_REQUIRE_ROOM(rig, bytes)                                                                     \
    do {                                                                                                     \
        std::error_code roomError;                                                                           \
        const auto room = std::filesystem::space((rig).dir.path(), roomError);                               \
        const auto needed = std::uintmax_t(bytes) + (std::uintmax_t(256) << 20);                             \
        if (roomError || room.available < needed) {                                                          \
            const std::string why =                                                                          \
                "needs " + std::to_string(needed >> 20) + " MiB free in " + (rig).dir.path().string() +      \
                ", has " + (roomError ? roomError.message() : std::to_string(room.available >> 20));         \
            if (::tambrel::testing::everythingMustRun()) GTEST_FAIL() << why;                                \
            GTEST_SKIP() << why;                                                                             \
        }                                                                                                    \
    } while (false)

// Appends as the capture does: only once the input is ready for more, so
// nothing is refused for a full queue however fast the feed.
::testing::AssertionResult appendWhenReady(WriterRig& rig, OwnedBuffer& buffer, std::int64_t frame)
{
    buffer.buffer().presentationTimeStamp = makeTime(rig.start.convertScale(rate) + frame, rate);
    if (!waitFor([&] { return rig.input->isReadyForMoreMediaData(); }, std::chrono::seconds(60)))
        return ::testing::AssertionFailure() << "the input stayed not ready at frame " << frame;
    if (!rig.input->appendSampleBuffer(buffer.get()))
        return ::testing::AssertionFailure()
               << "append refused at frame " << frame << ": "
               << (rig.writer->error() ? rig.writer->error()->description : "no reason");
    return ::testing::AssertionSuccess();
}

// Pattern frames [first, end) appended a second at a time.
::testing::AssertionResult appendPatternUntil(WriterRig& rig, std::int64_t first, std::int64_t end)
{
    for (std::int64_t at = first; at < end; at += rate) {
        OwnedBuffer buffer(pattern(at, std::min(rate, end - at)), 2, Layout::int16Interleaved, rig.start);
        if (auto appended = appendWhenReady(rig, buffer, at); !appended) return appended;
    }
    return ::testing::AssertionSuccess();
}

// The file holds `total` frames and ends in pattern frames: our own header
// and every independent reader say so, reading from about two seconds before
// the end (a start ffmpeg's -ss names exactly, a whole millisecond).
void expectEndsInPattern(const std::string& path, std::int64_t total)
{
    EXPECT_EQ(std::filesystem::file_size(path), std::uintmax_t(caf::audioOffset + total * bytesPerFrame));
    EXPECT_EQ(headerFrames(path), total);
    const std::int64_t from = (total - 2 * rate) / 48 * 48;
    const Samples expected = pattern(from, total - from);
    for (const ReaderView& v : readWithAllReaders(path, from)) {
        SCOPED_TRACE(v.reader);
        ASSERT_TRUE(v.opened) << v.describe();
        EXPECT_TRUE(v.isCafStereo48k()) << v.describe();
        EXPECT_EQ(v.headerFrames, total) << v.describe();
        EXPECT_EQ(v.firstFrame + v.frames(), total) << v.describe();
        EXPECT_TRUE(v.samples == expected) << "the last frames differ from those written: " << v.describe();
    }
}

// Eight hours, 5.5 GB of samples: well past 4 GiB of data, 2^31 bytes of
// offset and 2^32 bytes of file, every frame written. The bulk repeats one
// second of pattern; the last ten seconds are the pattern at their own place.
TEST(LongRecording, EightHoursOpenInEveryReaderWithTheirEnd)
{
    constexpr std::int64_t total = 8 * 3600 * rate;
    constexpr std::int64_t tail = total - 10 * rate;
    static_assert(total * bytesPerFrame > fourGiB);
    // A deep queue keeps the feed and the writer thread both busy.
    CafWriterOptions options;
    options.queueDuration = std::chrono::milliseconds(16000);
    WriterRig rig(options);
    ASSERT_TRUE(rig.writer);
    TAMBREL_REQUIRE_ROOM(rig, total * bytesPerFrame);

    OwnedBuffer second(pattern(0, rate), 2, Layout::int16Interleaved, rig.start);
    for (std::int64_t at = 0; at < tail; at += rate)
        ASSERT_TRUE(appendWhenReady(rig, second, at));
    ASSERT_TRUE(appendPatternUntil(rig, tail, total));
    ASSERT_TRUE(rig.finish());
    ASSERT_FALSE(rig.writer->error()) << rig.writer->error()->description;
    expectEndsInPattern(rig.path, total);
}

struct BoundaryCase {
    const char* name;
    std::int64_t audioBytes; // the samples the file holds
};

void PrintTo(const BoundaryCase& c, std::ostream* out)
{
    *out << c.name << " (" << c.audioBytes << " bytes of samples)";
}

class FourGiBBoundary : public ::testing::TestWithParam<BoundaryCase> {};

// Sizes that straddle 2^32 in each of the file, the data chunk's size field
// (samples plus the edit count), the samples themselves and the gap. One second at the
// start, then a gap (a hole, no disk space), then the last three seconds, so
// the writes that carry real samples cross the boundary.
TEST_P(FourGiBBoundary, ReadsBackAcrossTheBoundary)
{
    const std::int64_t total = GetParam().audioBytes / bytesPerFrame;
    WriterRig rig;
    ASSERT_TRUE(rig.writer);
    TAMBREL_REQUIRE_ROOM(rig, 4 * rate * bytesPerFrame);

    ASSERT_TRUE(appendPatternUntil(rig, 0, rate));
    ASSERT_TRUE(appendPatternUntil(rig, total - 3 * rate, total));
    ASSERT_TRUE(rig.finish());
    ASSERT_FALSE(rig.writer->error()) << rig.writer->error()->description;
    expectEndsInPattern(rig.path, total);
}

constexpr std::int64_t header = std::int64_t(caf::audioOffset);
constexpr std::int64_t gapAside = 4 * rate * bytesPerFrame; // the four seconds written around the gap
INSTANTIATE_TEST_SUITE_P(
    Sizes, FourGiBBoundary,
    ::testing::Values(BoundaryCase{"file_a_frame_under_4GiB", fourGiB - header - 4},
                      BoundaryCase{"file_of_4GiB", fourGiB - header},
                      BoundaryCase{"file_a_frame_over_4GiB", fourGiB - header + 4},
                      BoundaryCase{"data_chunk_of_4GiB", fourGiB - 4},
                      BoundaryCase{"data_chunk_a_frame_under_4GiB", fourGiB - 8},
                      BoundaryCase{"samples_of_4GiB", fourGiB},
                      BoundaryCase{"samples_a_frame_over_4GiB", fourGiB + 4},
                      // The gap itself (one silence record, a hole) past 2^32
                      // bytes, and past 2^31 frames (12.4 h at 48 kHz).
                      BoundaryCase{"gap_a_frame_over_4GiB", fourGiB + gapAside + 4},
                      BoundaryCase{"gap_a_frame_over_2G_frames", 2 * fourGiB + gapAside + 4}),
    [](const ::testing::TestParamInfo<BoundaryCase>& c) { return std::string(c.param.name); });

} // namespace
} // namespace tambrel::testing
