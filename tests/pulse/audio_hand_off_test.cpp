// The hand-off from the server's thread to the output's queue: order, time
// stamps and contents survive the trip, a stalled queue costs counted drops
// rather than waits, blocks come back, and steady state allocates nothing.
#include "platform/pulse/audio_hand_off.h"

#include "tests/pulse/null_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

namespace {
std::atomic<bool> countingAllocations{false};
std::atomic<long> allocations{0};
} // namespace

// Counts allocations while a window is open; everything else is plain malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    if (countingAllocations.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
#pragma GCC diagnostic pop

namespace tambrel {
namespace {

using namespace std::chrono_literals;

AudioStreamDescription stereo16()
{
    AudioStreamDescription format;
    format.sampleRate = 48000;
    format.channelCount = 2;
    format.format = SampleFormat::int16;
    return format;
}

struct Delivered {
    std::int64_t start;
    std::vector<std::int16_t> samples;
    bool onQueue;
};

class CollectingOutput final : public StreamOutput {
public:
    explicit CollectingOutput(std::shared_ptr<SerialQueue> queue, bool keep = true)
        : queue_(std::move(queue)), keep_(keep)
    {
    }
    void streamDidOutputSampleBuffer(Stream&, const SampleBuffer& buffer, StreamOutputType type) override
    {
        std::lock_guard lock(mutex_);
        ++count_;
        frames_ += buffer.frameCount;
        changed_.notify_all();
        if (!keep_) return;
        EXPECT_EQ(type, StreamOutputType::audio);
        EXPECT_EQ(buffer.presentationTimeStamp.timescale, 48000);
        const auto* samples = reinterpret_cast<const std::int16_t*>(buffer.data.data());
        delivered_.push_back({buffer.presentationTimeStamp.value,
                              std::vector<std::int16_t>(samples, samples + buffer.frameCount * 2),
                              queue_->isCurrent()});
    }
    bool waitForFrames(std::int64_t frames)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return frames_ >= frames; });
    }
    std::vector<Delivered> delivered()
    {
        std::lock_guard lock(mutex_);
        return delivered_;
    }
    std::int64_t frames()
    {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    const std::shared_ptr<SerialQueue> queue_;
    const bool keep_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivered> delivered_;
    std::int64_t frames_ = 0;
    long count_ = 0;
};

using tambrel::testing::NullStream;

std::vector<std::int16_t> ramp(std::int64_t frames, std::int16_t from)
{
    std::vector<std::int16_t> samples(static_cast<std::size_t>(frames * 2));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(from + static_cast<int>(i));
    return samples;
}

std::span<const std::byte> bytesOf(const std::vector<std::int16_t>& samples)
{
    return std::as_bytes(std::span(samples));
}

// Holds a queue's thread until released.
class QueueBlocker {
public:
    explicit QueueBlocker(SerialQueue& queue) : gate_(std::make_shared<Gate>())
    {
        queue.async([gate = gate_] {
            std::unique_lock lock(gate->mutex);
            gate->released.wait(lock, [&] { return gate->open; });
        });
    }
    ~QueueBlocker()
    {
        {
            std::lock_guard lock(gate_->mutex);
            gate_->open = true;
        }
        gate_->released.notify_all();
    }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable released;
        bool open = false;
    };
    std::shared_ptr<Gate> gate_;
};

TEST(AudioHandOff, DeliversInOrderOnTheQueueWithStampsAndSamplesIntact)
{
    auto queue = SerialQueue::create("test.audio");
    auto output = std::make_shared<CollectingOutput>(queue);
    auto stream = std::make_shared<NullStream>();
    auto handOff = AudioHandOff::create({output, queue, stream}, stereo16(), 8, 100);

    // 250 frames span three blocks of 100; then a small chunk.
    const auto first = ramp(250, 0);
    const auto second = ramp(30, 1000);
    EXPECT_EQ(handOff->post(bytesOf(first), 1000), 0);
    EXPECT_EQ(handOff->post(bytesOf(second), 1250), 0);
    ASSERT_TRUE(output->waitForFrames(280));

    const auto delivered = output->delivered();
    ASSERT_EQ(delivered.size(), 4u);
    std::vector<std::int16_t> joined;
    std::int64_t next = 1000;
    for (const auto& buffer : delivered) {
        EXPECT_TRUE(buffer.onQueue);
        EXPECT_EQ(buffer.start, next);
        next += static_cast<std::int64_t>(buffer.samples.size() / 2);
        joined.insert(joined.end(), buffer.samples.begin(), buffer.samples.end());
    }
    auto expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(joined, expected);
}

TEST(AudioHandOff, GathersSmallChunksAndSplitsAtDiscontinuities)
{
    auto queue = SerialQueue::create("test.audio");
    auto output = std::make_shared<CollectingOutput>(queue);
    auto stream = std::make_shared<NullStream>();
    auto handOff = AudioHandOff::create({output, queue, stream}, stereo16(), 8, 200, /*framesPerPost=*/100);

    const auto chunk = ramp(30, 0);
    handOff->post(bytesOf(chunk), 0); // the first audio goes at once
    for (int i = 1; i <= 4; ++i)
        handOff->post(bytesOf(chunk), i * 30); // 30..150: one block of 120
    handOff->post(bytesOf(chunk), 1000);       // time jumped: a block of its own
    handOff->post(bytesOf(chunk), 1030);
    handOff->flush(); // a stop hands on what is gathered
    ASSERT_TRUE(output->waitForFrames(210));

    const auto delivered = output->delivered();
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0].start, 0);
    EXPECT_EQ(delivered[0].samples.size(), 60u);
    EXPECT_EQ(delivered[1].start, 30);
    EXPECT_EQ(delivered[1].samples.size(), 240u);
    EXPECT_EQ(delivered[2].start, 1000);
    EXPECT_EQ(delivered[2].samples.size(), 120u);
}

TEST(AudioHandOff, AStalledQueueCostsCountedDropsAndTheBlocksComeBack)
{
    auto queue = SerialQueue::create("test.audio");
    auto output = std::make_shared<CollectingOutput>(queue);
    auto stream = std::make_shared<NullStream>();
    auto handOff = AudioHandOff::create({output, queue, stream}, stereo16(), 4, 100);
    const auto chunk = ramp(100, 0);
    {
        QueueBlocker blocker(*queue);
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(handOff->makeRoomFor(bytesOf(chunk).size()));
            EXPECT_EQ(handOff->post(bytesOf(chunk), i * 100), 0);
        }
        // The stream asks first and leaves the audio with the server.
        EXPECT_FALSE(handOff->makeRoomFor(bytesOf(chunk).size()));
        EXPECT_EQ(handOff->post(bytesOf(chunk), 400), 100)
            << "no block left: dropped at once, not waited for";
        EXPECT_EQ(handOff->framesDropped(), 100);
    }
    ASSERT_TRUE(output->waitForFrames(400));
    for (int i = 0; i < 100 && handOff->blocksFree() < 4; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(handOff->blocksFree(), 4u);
    EXPECT_TRUE(handOff->makeRoomFor(4 * bytesOf(chunk).size()));
    EXPECT_TRUE(handOff->makeRoomFor(4 * bytesOf(chunk).size() + 1))
        << "more than the pool: never waited for";
    EXPECT_EQ(handOff->post(bytesOf(chunk), 500), 0);
    ASSERT_TRUE(output->waitForFrames(500));
}

// What finds no block is lost, but not its place: the audio after it keeps
// its own stamp, so the file holds silence of exactly the dropped count there
// instead of closing up over it.
TEST(AudioHandOff, DroppedFramesLeaveTheirPlaceOnTheTimeline)
{
    auto queue = SerialQueue::create("test.audio");
    auto output = std::make_shared<CollectingOutput>(queue);
    auto stream = std::make_shared<NullStream>();
    auto handOff = AudioHandOff::create({output, queue, stream}, stereo16(), 4, 100);
    // Larger than the whole pool: it is never waited for, and its tail drops.
    const auto burst = ramp(450, 0);
    ASSERT_TRUE(handOff->makeRoomFor(bytesOf(burst).size()));
    const std::int64_t dropped = handOff->post(bytesOf(burst), 0);
    EXPECT_EQ(dropped, 50);
    EXPECT_EQ(handOff->framesDropped(), dropped);
    ASSERT_TRUE(output->waitForFrames(400));
    bool room = false;
    for (int i = 0; i < 1000 && !room; ++i) {
        room = handOff->blocksFree() == 4u;
        if (!room) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(room);
    EXPECT_EQ(handOff->post(bytesOf(ramp(100, 450)), 450), 0);
    ASSERT_TRUE(output->waitForFrames(500));

    const auto blocks = output->delivered();
    ASSERT_FALSE(blocks.empty());
    const Delivered& after = blocks.back();
    EXPECT_EQ(after.start, 450) << "the audio after the loss is not pulled back over it";
    std::int64_t kept = 0;
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i)
        kept += static_cast<std::int64_t>(blocks[i].samples.size() / 2);
    EXPECT_EQ(after.start - kept, dropped) << "the gap is the dropped count";
}

TEST(AudioHandOff, AChunkNeedingTheWholePoolIsTakenOnceTheQueueHasRun)
{
    auto queue = SerialQueue::create("test.audio");
    auto output = std::make_shared<CollectingOutput>(queue);
    auto stream = std::make_shared<NullStream>();
    auto handOff = AudioHandOff::create({output, queue, stream}, stereo16(), 4, 100, /*framesPerPost=*/50);
    handOff->post(bytesOf(ramp(100, 0)), 0);    // the first audio goes at once
    handOff->post(bytesOf(ramp(30, 100)), 100); // gathered: too little to go on yet
    ASSERT_TRUE(output->waitForFrames(100));

    // A burst as large as the pool (after a stall, say): with one block held
    // back for the gathered audio, it would never fit.
    const auto burst = ramp(400, 130);
    bool room = false;
    for (int i = 0; i < 1000 && !room; ++i) {
        room = handOff->makeRoomFor(bytesOf(burst).size());
        if (!room) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(room) << "a pool-sized chunk waited for good";
    EXPECT_EQ(handOff->post(bytesOf(burst), 130), 0);
    handOff->flush();
    ASSERT_TRUE(output->waitForFrames(530));
    EXPECT_EQ(handOff->framesDropped(), 0);
    std::int64_t next = 0;
    for (const auto& block : output->delivered()) {
        EXPECT_EQ(block.start, next) << "in order, nothing lost or repeated";
        next = block.start + static_cast<std::int64_t>(block.samples.size() / 2);
    }
    EXPECT_EQ(next, 530);
}

TEST(AudioHandOff, OutlivesItsOwnerUntilEveryBlockIsDelivered)
{
    auto queue = SerialQueue::create("test.audio");
    auto output = std::make_shared<CollectingOutput>(queue);
    auto stream = std::make_shared<NullStream>();
    {
        QueueBlocker blocker(*queue);
        auto handOff = AudioHandOff::create({output, queue, stream}, stereo16(), 4, 100);
        handOff->post(bytesOf(ramp(300, 0)), 0);
        handOff.reset(); // only the posted blocks hold it now
    }
    ASSERT_TRUE(output->waitForFrames(300));

    // An output that went away: blocks are returned without a call.
    auto gone = std::make_shared<CollectingOutput>(queue);
    auto handOff = AudioHandOff::create({gone, queue, stream}, stereo16(), 2, 100);
    gone.reset();
    for (int round = 0; round < 10; ++round) {
        EXPECT_EQ(handOff->post(bytesOf(ramp(200, 0)), round * 200), 0);
        for (int i = 0; i < 1000 && handOff->blocksFree() < 2; ++i)
            std::this_thread::sleep_for(1ms);
    }
}

TEST(AudioHandOff, SteadyStateAllocatesNothing)
{
    auto queue = SerialQueue::create("test.audio");
    auto output = std::make_shared<CollectingOutput>(queue, /*keep=*/false);
    auto stream = std::make_shared<NullStream>();
    auto handOff = AudioHandOff::create({output, queue, stream}, stereo16(), 64, 480);
    const auto chunk = ramp(480, 0);
    std::int64_t frame = 0;
    const auto postRound = [&] {
        for (int i = 0; i < 32; ++i, frame += 480)
            ASSERT_EQ(handOff->post(bytesOf(chunk), frame), 0);
        ASSERT_TRUE(output->waitForFrames(frame));
    };
    {
        // Let the queue's ring grow to the deepest backlog a round can make
        // (every block posted before any runs), however slow its thread is.
        QueueBlocker blocker(*queue);
        for (int i = 0; i < 32; ++i, frame += 480)
            ASSERT_EQ(handOff->post(bytesOf(chunk), frame), 0);
    }
    ASSERT_TRUE(output->waitForFrames(frame));
    countingAllocations = true;
    for (int round = 0; round < 20; ++round)
        postRound();
    countingAllocations = false;
    EXPECT_EQ(allocations.load(), 0);
}

} // namespace
} // namespace tambrel
