// libsndfile, ffmpeg and sox, each on its own, open the finished file and a
// copy taken mid-recording, and decode exactly the samples written.
#include "tests/writer/writer_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tambrel::writertest {
namespace {

void expectStereo48kHolding(const std::string& path, std::int64_t minFrames, std::int64_t maxFrames)
{
    for (const ReaderView& v : readWithAll(path)) {
        SCOPED_TRACE(v.reader + " on " + path);
        ASSERT_TRUE(v.opened) << v.detail;
        EXPECT_EQ(v.container, "caf") << v.detail;
        EXPECT_EQ(v.encoding, "s16") << v.detail;
        EXPECT_EQ(v.sampleRate, 48000);
        EXPECT_EQ(v.channels, 2);
        EXPECT_GE(v.frames, minFrames) << v.detail;
        EXPECT_LE(v.frames, maxFrames) << v.detail;
        const std::int64_t decoded = std::int64_t(v.samples.size() / 2);
        EXPECT_EQ(decoded, v.frames);
        EXPECT_TRUE(v.samples == pattern(0, decoded)) << "samples differ from those written";
    }
}

TEST(IndependentReaders, OpenFinishedAndMidRecordingFiles)
{
    WriterRig rig;
    ASSERT_TRUE(rig.writer);
    const Layout layouts[] = {Layout::floatInterleaved, Layout::floatPlanar, Layout::int16Interleaved,
                              Layout::int16Planar};
    std::int64_t frames = 0;
    auto appendSeconds = [&](double seconds) {
        const std::int64_t until = frames + std::int64_t(seconds * 48000);
        for (int i = 0; frames < until; ++i) {
            ASSERT_TRUE(rig.appendPattern(frames, 480, layouts[i % 4]));
            frames += 480;
        }
    };

    appendSeconds(0.6);
    // The header follows the data while recording: wait for it to cover
    // what was appended, then copy as a crash would leave the file.
    ASSERT_TRUE(waitFor([&] { return headerFrames(rig.path) == frames; }));
    const std::string earlyCopy = rig.dir.file("early.caf");
    std::filesystem::copy_file(rig.path, earlyCopy);
    const std::int64_t earlyFrames = frames;

    appendSeconds(0.6);
    // And a copy taken while the writer may be in the middle of a write.
    const std::string busyCopy = rig.dir.file("busy.caf");
    std::filesystem::copy_file(rig.path, busyCopy);
    const std::int64_t busyAtMost = frames;

    appendSeconds(0.3);
    ASSERT_TRUE(rig.finish());

    expectStereo48kHolding(earlyCopy, earlyFrames, earlyFrames);
    expectStereo48kHolding(busyCopy, earlyFrames, busyAtMost);
    expectStereo48kHolding(rig.path, frames, frames);
}

TEST(IndependentReaders, OpenAFileWithNoAudioYet)
{
    WriterRig rig;
    ASSERT_TRUE(rig.writer);
    expectStereo48kHolding(rig.path, 0, 0);
    ASSERT_TRUE(rig.finish());
    expectStereo48kHolding(rig.path, 0, 0);
}

} // namespace
} // namespace tambrel::writertest
