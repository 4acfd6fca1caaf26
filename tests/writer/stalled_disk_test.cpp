// A disk that stalls: appends keep returning at once while the queue fills,
// readiness drops only when it is full, and nothing taken is lost.
#include "tests/writer/writer_test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace tambrel::testing {
namespace {

// Holds the writer thread before its writes until opened.
class Gate {
public:
    void pass()
    {
        std::unique_lock lock(mutex_);
        ++waiting_;
        opened_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    bool someoneWaiting()
    {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }

private:
    std::mutex mutex_; // guards open_ and waiting_
    std::condition_variable opened_;
    bool open_ = false;
    int waiting_ = 0;
};

TEST(StalledDisk, ReadinessFallsOnlyWhenTheQueueIsFullAndNothingTakenIsLost)
{
    auto gate = std::make_shared<Gate>();
    CafWriterOptions options;
    options.beforeAudioWrite = [gate] { gate->pass(); };
    WriterRig rig(options);
    ASSERT_TRUE(rig.writer);

    const std::int64_t bufferFrames = 480;
    std::int64_t taken = 0;
    ASSERT_TRUE(rig.appendPattern(0, bufferFrames));
    taken += bufferFrames;
    ASSERT_TRUE(waitFor([&] { return gate->someoneWaiting(); }));

    // Ten minutes' worth would never fit: the loop must end by readiness.
    while (rig.input->isReadyForMoreMediaData() && taken < 600 * 48000) {
        ASSERT_TRUE(rig.appendPattern(taken, bufferFrames)) << rig.writer->error()->description;
        taken += bufferFrames;
    }
    EXPECT_FALSE(rig.input->isReadyForMoreMediaData());
    EXPECT_GE(taken, 2 * 48000) << "the queue holds at least 2 s of audio";
    EXPECT_FALSE(rig.writer->error()) << "nothing refused while there was room";

    gate->open();
    EXPECT_TRUE(waitFor([&] { return rig.input->isReadyForMoreMediaData(); }));
    ASSERT_TRUE(rig.appendPattern(taken, bufferFrames));
    taken += bufferFrames;
    ASSERT_TRUE(rig.finish());
    const Samples got = fileSamples(rig.path);
    ASSERT_EQ(std::int64_t(got.size()), taken * 2);
    EXPECT_TRUE(got == pattern(0, taken));
}

// A buffer longer than the queue can ever hold is refused with the reason;
// readiness and later buffers are unaffected.
TEST(StalledDisk, AnOutsizedBufferIsRefusedWithoutBlockingLaterOnes)
{
    WriterRig rig;
    ASSERT_TRUE(rig.writer);
    EXPECT_FALSE(rig.appendPattern(0, 10 * 48000));
    ASSERT_TRUE(rig.writer->error());
    EXPECT_NE(rig.writer->error()->description.find("queue is full"), std::string::npos);
    EXPECT_TRUE(rig.input->isReadyForMoreMediaData());
    ASSERT_TRUE(rig.appendPattern(10 * 48000, 480));
    ASSERT_TRUE(rig.finish());
    // The refused buffer's time is silence.
    EXPECT_EQ(readWithLibsndfile(rig.path).headerFrames, 10 * 48000 + 480);
}

} // namespace
} // namespace tambrel::testing
