// What the stream hands on, with digital silence held back: every frame read
// reaches the session in order and at its stamp, silence included, until a
// move's surplus takes some back; then the silence (or the new output's
// repeat of sound the old one had rendered ahead) leaves, and the audio
// after it lands that much earlier. Driven with a real hand-off and clock.
#include "platform/pulse/silence_hold.h"

#include "tests/pulse/null_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tambrel {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t rate = 48000;
constexpr std::size_t frameBytes = 4;
constexpr std::int64_t msNs = 1'000'000;

// The session's view: one sample value per frame (the left channel), at
// the frame's stamp.
class Timeline final : public StreamOutput {
public:
    void streamDidOutputSampleBuffer(Stream&, const SampleBuffer& buffer, StreamOutputType) override
    {
        std::lock_guard lock(mutex_);
        const auto* samples = reinterpret_cast<const std::int16_t*>(buffer.data.data());
        if (first_ < 0) first_ = buffer.presentationTimeStamp.value;
        // Contiguous, or the session would have to fill a gap.
        EXPECT_EQ(buffer.presentationTimeStamp.value, first_ + static_cast<std::int64_t>(frames_.size()));
        for (std::int64_t i = 0; i < buffer.frameCount; ++i)
            frames_.push_back(samples[2 * i]);
        changed_.notify_all();
    }
    std::vector<std::int16_t> waitFor(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return frames_.size() >= count; });
        return frames_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t first_ = -1;
    std::vector<std::int16_t> frames_;
};

using tambrel::testing::NullStream;

// A chunk of `frames` frames of `value` (0: silence).
std::vector<std::int16_t> chunkOf(std::int64_t frames, std::int16_t value)
{
    return std::vector<std::int16_t>(static_cast<std::size_t>(frames * 2), value);
}

struct Rig {
    FrameClock clock{rate};
    std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
    std::shared_ptr<NullStream> stream = std::make_shared<NullStream>();
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("test.hold");
    SilenceHold hold{clock, rate, frameBytes};
    std::int64_t at = 100 * 1000 * msNs;

    Rig()
    {
        AudioStreamDescription format;
        format.sampleRate = rate;
        format.channelCount = 2;
        format.format = SampleFormat::int16;
        hold.attach(AudioHandOff::create({timeline, queue, stream}, format, 8, 9600, 2400));
        hold.enable(true);
        clock.measureMovesPastBlocksInFlight(true);
        clock.measureSurplusAfterMoves(true);
    }
    // `ms` of `value` arrives, `afterMs` after the last chunk.
    void read(std::int64_t ms, std::int16_t value, std::int64_t afterMs, bool soonAfterMove = false)
    {
        at += afterMs * msNs;
        const auto samples = chunkOf(ms * rate / 1000, value);
        const std::int64_t start = clock.stamp(at, ms * rate / 1000);
        hold.handOn(std::as_bytes(std::span(samples)), start, soonAfterMove);
    }
    void report(std::int64_t renderedAheadMs)
    {
        FrameClock::Report report;
        report.nowNanoseconds = at;
        report.latency = -renderedAheadMs * rate / 1000;
        report.renderedAhead = renderedAheadMs * rate / 1000;
        report.capacity = 1'000'000;
        clock.report(report);
    }
};

// Runs of each value in what the session got, in ms.
std::vector<std::pair<std::int16_t, std::int64_t>> runsOf(const std::vector<std::int16_t>& frames)
{
    std::vector<std::pair<std::int16_t, std::int64_t>> runs;
    for (const std::int16_t value : frames) {
        if (runs.empty() || runs.back().first != value) runs.push_back({value, 0});
        ++runs.back().second;
    }
    for (auto& run : runs)
        run.second = run.second * 1000 / rate;
    return runs;
}

using Runs = std::vector<std::pair<std::int16_t, std::int64_t>>;

TEST(SilenceHold, SilenceGoesOnAsItWasUntilAMoveShowsASurplus)
{
    Rig rig;
    rig.read(100, 1, 100);
    rig.report(0);
    rig.read(150, 0, 150); // a pause in what plays
    rig.read(100, 2, 100);
    rig.read(5, 0, 5); // a quiet moment too short to hold
    rig.read(100, 3, 100);
    rig.read(900, 0, 900); // a long silence: at most 400 ms of it waits
    EXPECT_EQ(runsOf(rig.timeline->waitFor(static_cast<std::size_t>(955 * rate / 1000))),
              (Runs{{1, 100}, {0, 150}, {2, 100}, {0, 5}, {3, 100}, {0, 500}}));
    rig.hold.release();
    EXPECT_EQ(runsOf(rig.timeline->waitFor(static_cast<std::size_t>(1355 * rate / 1000))),
              (Runs{{1, 100}, {0, 150}, {2, 100}, {0, 5}, {3, 100}, {0, 900}}));
}

// The player leaves the old output, whose monitor hands us its last 180 ms
// at once, ahead of the wall clock; the report after our move shows 175 ms
// of it not yet played. That block is silence, or at an unload partly sound
// that the new output plays again after the move: the surplus leaves the
// silence first, then that repeat.
TEST(SilenceHold, AMovesSurplusLeavesTheHeldSilenceThenTheRepeat)
{
    struct Case {
        const char* name;
        std::int64_t oldSoundMs; // of the block's 180 ms, sound (4) before its silence
        Runs expected;
    };
    for (const Case& c : {Case{"silent_block", 0, {{1, 200}, {0, 5}, {2, 100}}},
                          Case{"block_partly_sound", 120, {{1, 200}, {4, 120}, {2, 100}}}}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.read(200, 1, 200);
        rig.report(0);
        if (c.oldSoundMs > 0) rig.read(c.oldSoundMs, 4, 0);
        rig.read(180 - c.oldSoundMs, 0, 0);
        rig.clock.rebase();
        rig.report(5);
        rig.hold.settle();
        // The new output repeats what is left of the surplus, then goes on.
        const std::int64_t repeatMs = std::max<std::int64_t>(c.oldSoundMs - 5, 0);
        if (repeatMs > 0) rig.read(repeatMs, 4, 10, true);
        rig.read(100, 2, 100, true);
        rig.hold.release();
        std::int64_t expectedMs = 0;
        for (const auto& run : c.expected)
            expectedMs += run.second;
        EXPECT_EQ(runsOf(rig.timeline->waitFor(static_cast<std::size_t>(expectedMs * rate / 1000))),
                  c.expected);
        EXPECT_EQ(rig.clock.surplus(), 0);
        EXPECT_EQ(rig.clock.framesDetectedLost(), 0);
    }
}

} // namespace
} // namespace tambrel
