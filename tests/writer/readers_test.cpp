// libsndfile, ffmpeg and sox, each on its own, open the finished file and a
// copy taken mid-recording, and decode exactly the samples written.
#include "tests/writer/writer_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <thread>

namespace tambrel::testing {
namespace {

void expectStereo48kHolding(const std::string& path, std::int64_t minFrames, std::int64_t maxFrames)
{
    for (const ReaderView& v : readWithAllReaders(path)) {
        SCOPED_TRACE(v.reader + " on " + path);
        ASSERT_TRUE(v.opened) << v.describe();
        EXPECT_EQ(v.container, "caf") << v.describe();
        EXPECT_TRUE(v.signed16LittleEndian) << v.describe();
        EXPECT_EQ(v.sampleRate, 48000);
        EXPECT_EQ(v.channels, 2);
        // A copy may hold samples past the header's size (written, not yet
        // counted): ffprobe counts them, decoders stop at the size.
        // ffprobe and sox name no length at all for a file with no audio yet.
        const std::int64_t reported = v.headerFrames < 0 ? 0 : v.headerFrames;
        EXPECT_GE(reported, minFrames) << v.describe();
        EXPECT_LE(reported, maxFrames) << v.describe();
        const std::int64_t decoded = std::int64_t(v.samples.size() / 2);
        EXPECT_GE(decoded, minFrames);
        EXPECT_LE(decoded, maxFrames);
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
    ASSERT_TRUE(copyLikeCp(rig.path, earlyCopy));
    const std::int64_t earlyFrames = frames;

    // Copies taken while a feeder keeps appending, so the writer thread may
    // be in the middle of a write.
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        for (int i = 0; i < 60; ++i) {
            appendSeconds(0.01);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        feeding.store(false);
    });
    std::vector<std::string> busyCopies;
    while ((feeding.load() && busyCopies.size() < 3) || busyCopies.empty()) {
        busyCopies.push_back(rig.dir.file("busy" + std::to_string(busyCopies.size()) + ".caf"));
        if (!copyLikeCp(rig.path, busyCopies.back())) {
            ADD_FAILURE() << "cp failed";
            break;
        }
    }
    feeder.join();
    const std::int64_t busyAtMost = frames;
    appendSeconds(0.3);
    ASSERT_TRUE(rig.finish());

    expectStereo48kHolding(earlyCopy, earlyFrames, earlyFrames);
    for (const std::string& copy : busyCopies)
        expectStereo48kHolding(copy, earlyFrames, busyAtMost);
    expectStereo48kHolding(rig.path, frames, frames);
}

// A recording process killed outright leaves a file that holds every frame
// its header counts, all of them intact.
TEST(IndependentReaders, OpenTheFileOfAKilledRecording)
{
    TempDir dir;
    const std::string path = dir.file("killed.caf");
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Records at ten times real time until killed; never returns to the
        // test framework.
        auto factory = makeCafWriterFactory();
        auto made = factory->makeAssetWriter(URL::fileURLWithPath(path), FileType::coreAudioFormat);
        if (!made) ::_exit(2);
        auto input = factory->makeAssetWriterInput(MediaType::audio, outputSettings());
        made.value()->addInput(input);
        if (!made.value()->startWriting()) ::_exit(3);
        made.value()->startSessionAtSourceTime(makeTime(0, 48000));
        for (std::int64_t frame = 0; frame < 600 * 48000; frame += 480) {
            OwnedBuffer b(pattern(frame, 480), 2, Layout::floatInterleaved, makeTime(frame, 48000));
            if (input->isReadyForMoreMediaData()) input->appendSampleBuffer(b.get());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::_exit(4);
    }
    const bool recording = waitFor([&] { return headerFrames(path) >= 48000; });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(recording) << "the child did not record";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    expectStereo48kHolding(path, headerFrames(path), headerFrames(path) + 48000);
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
} // namespace tambrel::testing
