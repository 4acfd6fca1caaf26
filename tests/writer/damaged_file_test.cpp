// Someone else cuts the file short mid-recording (a clean-up job, a host
// that empties it): every header update rewrites the whole header, so the
// file opens again after the next update and after finishing. The samples
// keep their places; what the cut took reads as silence.
#include "tests/writer/writer_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tambrel::testing {
namespace {

namespace fs = std::filesystem;

void expectAllReadersOpen(const std::string& path, const Samples& expected, const char* when)
{
    for (const ReaderView& v : readWithAllReaders(path)) {
        ASSERT_TRUE(v.opened) << when << ", " << v.reader << ": " << v.describe();
        EXPECT_EQ(v.sampleRate, 48000) << when << ", " << v.reader;
        EXPECT_EQ(v.channels, 2) << when << ", " << v.reader;
        EXPECT_TRUE(v.samples == expected) << when << ", " << v.reader << " holds " << v.samples.size() / 2
                                           << " frames, expected " << expected.size() / 2;
    }
}

TEST(DamagedFile, TruncatedMidRecordingIsReadableAfterTheNextUpdateAndAfterFinishing)
{
    CafWriterOptions options;
    options.flushInterval = std::chrono::milliseconds(5);
    WriterRig rig(options);
    ASSERT_TRUE(rig.writer);
    const std::int64_t before = 48000;
    ASSERT_TRUE(rig.appendPattern(0, before));
    ASSERT_TRUE(waitFor([&] { return headerFrames(rig.path) == before; }));

    fs::resize_file(rig.path, 0); // `: > take.caf`

    const std::int64_t after = 4800;
    ASSERT_TRUE(rig.appendPattern(before, after));
    ASSERT_TRUE(waitFor([&] { return headerFrames(rig.path) == before + after; }));
    Samples expected = silence(before);
    const Samples rest = pattern(before, after);
    expected.insert(expected.end(), rest.begin(), rest.end());
    expectAllReadersOpen(rig.path, expected, "after the next update");

    ASSERT_TRUE(rig.appendPattern(before + after, after));
    const Samples last = pattern(before + after, after);
    expected.insert(expected.end(), last.begin(), last.end());
    ASSERT_TRUE(rig.finish());
    expectAllReadersOpen(rig.path, expected, "after finishing");
}

} // namespace
} // namespace tambrel::testing
