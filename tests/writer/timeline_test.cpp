// Samples land where their presentation time says: gaps become silence of
// the same length, overlaps are trimmed, jitter under 1 ms is absorbed.
#include "platform/caf/timeline.h"
#include "tests/writer/writer_test_support.h"

#include <gtest/gtest.h>

namespace tambrel::testing {
namespace {

// One buffer handed to the writer. The time and the content are given separately so that a case
// can move a buffer's timestamp without changing its samples: in jitterAbsorbed the second buffer
// is stamped 523 but carries pattern frames 480 to 959, and the file must hold them as if it had
// arrived at 480.
struct AppendStep {
    CMTime at;            // the buffer's presentation time
    std::int64_t content; // pattern frame of its first sample
    std::int64_t frames;
};

// A run of frames expected in the finished file. The runs of a case are joined in order with
// nothing between them, so their lengths must add up to the whole file.
struct Segment {
    bool silent;
    std::int64_t from; // pattern frame (ignored for silence)
    std::int64_t frames;
};

// A case gives the session's start, the buffers in the order they are appended, and the complete
// expected file. Frame 0 of the file stands for the start time, not for the first buffer's time.
struct TimelineCase {
    const char* name;
    CMTime start;
    std::vector<AppendStep> steps;
    std::vector<Segment> file;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the type. It makes a failing case show its name instead of the raw bytes of the struct.
void PrintTo(const TimelineCase& c, std::ostream* os)
{
    *os << c.name;
}

// One tick is one frame at 48 kHz, so the numbers in the table can be read both as times and as
// frame positions.
constexpr CMTime at48k(std::int64_t frame)
{
    return makeTime(frame, 48000);
}
constexpr Segment audio(std::int64_t from, std::int64_t frames)
{
    return {false, from, frames};
}
// Only the length counts for silence; the test never reads the 0 given as the pattern frame.
constexpr Segment gap(std::int64_t frames)
{
    return {true, 0, frames};
}

class Timeline : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(Timeline, FileHoldsWhatPlayedAtEachMoment)
{
    const TimelineCase& c = GetParam();
    WriterRig rig({}, c.start);
    ASSERT_TRUE(rig.writer);
    for (const AppendStep& s : c.steps) {
        // The samples go in as floats and are compared for equality with what is read back, so the
        // conversion on the way must reproduce each value exactly.
        OwnedBuffer b(pattern(s.content, s.frames), 2, Layout::floatInterleaved, s.at);
        // A buffer that is trimmed away entirely must still be accepted. The second buffer of
        // bufferWhollyWrittenAlready, for instance, adds no frame, yet its append has to return
        // true.
        ASSERT_TRUE(rig.input->appendSampleBuffer(b.get())) << rig.writer->error()->description;
    }
    ASSERT_TRUE(rig.finish());

    Samples expected;
    for (const Segment& seg : c.file) {
        const Samples part = seg.silent ? silence(seg.frames) : pattern(seg.from, seg.frames);
        expected.insert(expected.end(), part.begin(), part.end());
    }
    const Samples got = fileSamples(rig.path);
    // Sizes count samples, two to a frame. The length is checked first, so a missing or extra
    // stretch is reported apart from wrong content.
    ASSERT_EQ(got.size(), expected.size()) << "frames in file";
    EXPECT_TRUE(got == expected);
}

// A session start of 1234.5 s, on the monotonic clock in nanoseconds.
constexpr CMTime nanoStart = makeTime(1'234'500'000'000, 1'000'000'000);
// A whole millisecond is 48 frames, so the offsets used in the table convert from nanoseconds to
// frames without rounding.
constexpr CMTime afterNanoStart(std::int64_t nanoseconds)
{
    return makeTime(nanoStart.value + nanoseconds, 1'000'000'000);
}

// In beforeSessionStartTrimmed the session starts at 1000. The buffer at 0 ends at 480 and
// vanishes; the one at 760 begins 240 frames early, so its first 240 frames are cut and pattern
// frames 0 to 239 remain; the last adds 240 to 339, giving 340. In otherTimescaleAndNonZeroStart,
// 20 ms is frame 960, which leaves a gap of 480 after the first buffer. The next buffer, at 25 ms,
// is frame 1200 while the file already reaches 1440, so only its last 240 frames are added. The
// row names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, Timeline,
    ::testing::Values(
        TimelineCase{"contiguous",
                     at48k(0),
                     {{.at = at48k(0), .content = 0, .frames = 480},
                      {.at = at48k(480), .content = 480, .frames = 480}},
                     {audio(0, 960)}},
        TimelineCase{"gapBecomesSilence",
                     at48k(0),
                     {{.at = at48k(0), .content = 0, .frames = 480},
                      {.at = at48k(1440), .content = 1440, .frames = 480}},
                     {audio(0, 480), gap(960), audio(1440, 480)}},
        TimelineCase{"overlapTrimmed",
                     at48k(0),
                     {{.at = at48k(0), .content = 0, .frames = 480},
                      {.at = at48k(240), .content = 240, .frames = 480}},
                     {audio(0, 720)}},
        TimelineCase{"bufferWhollyWrittenAlready",
                     at48k(0),
                     {{.at = at48k(0), .content = 0, .frames = 960},
                      {.at = at48k(100), .content = 100, .frames = 480},
                      {.at = at48k(960), .content = 960, .frames = 10}},
                     {audio(0, 970)}},
        // 0.9 ms late, then 0.9 ms early: each buffer follows on directly.
        TimelineCase{"jitterAbsorbed",
                     at48k(0),
                     {{.at = at48k(0), .content = 0, .frames = 480},
                      {.at = at48k(480 + 43), .content = 480, .frames = 480},
                      {.at = at48k(960 - 43), .content = 960, .frames = 480}},
                     {audio(0, 1440)}},
        // 1.1 ms late is a gap.
        TimelineCase{"justOverToleranceIsAGap",
                     at48k(0),
                     {{.at = at48k(0), .content = 0, .frames = 480},
                      {.at = at48k(480 + 53), .content = 533, .frames = 480}},
                     {audio(0, 480), gap(53), audio(533, 480)}},
        TimelineCase{"beforeSessionStartTrimmed",
                     at48k(1000),
                     {{.at = at48k(0), .content = -1000, .frames = 480},
                      {.at = at48k(760), .content = -240, .frames = 480},
                      {.at = at48k(1240), .content = 240, .frames = 100}},
                     {audio(0, 340)}},
        TimelineCase{
            "otherTimescaleAndNonZeroStart",
            nanoStart,
            {{.at = afterNanoStart(0), .content = 0, .frames = 480},
             {.at = afterNanoStart(20'000'000), .content = 960, .frames = 480},   // 20 ms: 10 ms gap
             {.at = afterNanoStart(25'000'000), .content = 1200, .frames = 480}}, // 5 ms back: overlap
            {audio(0, 480), gap(480), audio(960, 720)}},
        TimelineCase{"longGap",
                     at48k(0),
                     {{.at = at48k(0), .content = 0, .frames = 10},
                      {.at = at48k(10 + 5 * 48000), .content = 10 + 5 * 48000, .frames = 10}},
                     {audio(0, 10), gap(5 * 48000), audio(10 + 5 * 48000, 10)}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PlaceBuffer, SplitsIntoSilenceSkipAndFrames)
{
    // The file's next frame, the buffer's start and length; then what it
    // becomes: silence before it, frames skipped at its head, frames written.
    struct Row {
        std::int64_t next, start, count, silence, skip, frames;
    };
    // A distance of 48 frames either way counts as following on directly. At 49 the whole distance
    // applies, not just the excess: 529 against 480 gives 49 frames of silence, and 431 against
    // 480 skips 49. Skipping stops at the buffer's own length, so a start of -600 skips 480, not
    // 600. An empty buffer adds no silence, however far ahead it lies. In each row skip and frames
    // add up to count.
    const Row rows[] = {
        {.next = 0, .start = 0, .count = 480, .silence = 0, .skip = 0, .frames = 480},
        {.next = 480, .start = 480, .count = 480, .silence = 0, .skip = 0, .frames = 480},
        {.next = 480, .start = 528, .count = 480, .silence = 0, .skip = 0, .frames = 480},
        {.next = 480, .start = 529, .count = 480, .silence = 49, .skip = 0, .frames = 480},
        {.next = 480, .start = 432, .count = 480, .silence = 0, .skip = 0, .frames = 480},
        {.next = 480, .start = 431, .count = 480, .silence = 0, .skip = 49, .frames = 431},
        {.next = 0, .start = -100, .count = 480, .silence = 0, .skip = 100, .frames = 380},
        {.next = 0, .start = -600, .count = 480, .silence = 0, .skip = 480, .frames = 0},
        {.next = 960, .start = 0, .count = 480, .silence = 0, .skip = 480, .frames = 0},
        {.next = 200, .start = -100, .count = 480, .silence = 0, .skip = 300, .frames = 180},
        {.next = 0, .start = 5000, .count = 0, .silence = 0, .skip = 0, .frames = 0},
    };
    for (const Row& r : rows) {
        // The last argument is the tolerance in frames: 48 is 1 ms at 48 kHz.
        const caf::Placement p = caf::placeBuffer(r.next, r.start, r.count, 48);
        EXPECT_EQ(p.silenceFrames, r.silence) << r.next << " " << r.start << " " << r.count;
        EXPECT_EQ(p.skipFrames, r.skip) << r.next << " " << r.start << " " << r.count;
        EXPECT_EQ(p.frames, r.frames) << r.next << " " << r.start << " " << r.count;
    }
}

} // namespace
} // namespace tambrel::testing
