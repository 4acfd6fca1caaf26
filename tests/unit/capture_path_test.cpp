// The capture path from the server's thread to the file, with no server: the
// real hand-off and its pool, the delivery on the session's audio queue, the
// session's append and the real CAF writer. Every frame carries its own
// index; chunks come in random sizes; the audio queue stalls until the pool
// runs dry, and the writer until the audio backs up. What the server handed
// over is overwritten as soon as it is dropped, and every block as soon as
// the session has taken it, as their next users would. A copy made after a
// release, or a block handed out again while still in use, then shows in the
// file as marker frames or indices out of place; audio dropped shows as a gap.
#include "platform/caf/caf_format.h"
#include "platform/caf/caf_writer_factory.h"
#include "platform/caf/caf_writer_options.h"
#include "platform/pulse/audio_hand_off.h"
#include "tests/support/audio_file.h"
#include "tests/support/gate.h"
#include "tests/support/wait.h"
#include "tests/unit/session_fixture.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

namespace tambrel::testing {
namespace {

using namespace std::chrono_literals;

// Frame i holds the low 16 bits of i on the left and the high 16 on the
// right. The indices start past 2^16, so no frame is silence (0, 0), and end
// far below the marker's 0xA5A5A5A5.
constexpr std::int64_t firstIndex = 3 * 65536 + 12345;
constexpr unsigned char markerByte = 0xA5;
constexpr std::int64_t markerIndex = 0xA5A5A5A5;
// The server reads no further ahead of the file than this. The session never
// waits for the disk: beyond the writer's queue (4 s) it drops audio by
// design, so the test keeps within it, whatever the machine's speed.
constexpr std::int64_t aheadOfFileFrames = 2 * 48000;
constexpr std::int64_t frameBytes = 4;

void putIndex(std::int16_t* frame, std::int64_t index)
{
    frame[0] = static_cast<std::int16_t>(static_cast<std::uint16_t>(index & 0xFFFF));
    frame[1] = static_cast<std::int16_t>(static_cast<std::uint16_t>(index >> 16));
}

std::int64_t indexAt(const Samples& samples, std::int64_t frame)
{
    const auto at = static_cast<std::size_t>(frame * 2);
    return static_cast<std::int64_t>(static_cast<std::uint16_t>(samples[at])) |
           static_cast<std::int64_t>(static_cast<std::uint16_t>(samples[at + 1])) << 16;
}

// Empty when the file holds exactly indices firstIndex, firstIndex + 1, ...
// `frames` of them; otherwise what is wrong and where it starts.
std::string judge(const Samples& samples, std::int64_t frames)
{
    std::ostringstream out;
    const std::int64_t got = framesOf(samples);
    if (got != frames) out << got << " frames where " << frames << " were captured; ";
    std::int64_t wrong = 0, markers = 0, silent = 0, first = -1;
    for (std::int64_t frame = 0; frame < got; ++frame) {
        const std::int64_t index = indexAt(samples, frame);
        if (index == firstIndex + frame) continue;
        if (first < 0) first = frame;
        ++wrong;
        markers += index == markerIndex;
        silent += index == 0;
    }
    if (first >= 0)
        out << wrong << " frames out of place (" << markers << " markers, " << silent
            << " silent); the first at frame " << first << " holds "
            << (indexAt(samples, first) == markerIndex ? std::string("the marker")
                                                       : "index " + std::to_string(indexAt(samples, first)))
            << " instead of " << firstIndex + first;
    return out.str();
}

// A fresh seed for every run, printed with a failure so that it can be
// replayed with TAMBREL_PATH_SEED.
std::uint32_t testSeed()
{
    if (const char* fixed = std::getenv("TAMBREL_PATH_SEED"))
        return static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10));
    return std::random_device{}();
}

// Stands between the hand-off and the session as the pool's next user of a
// block would: once the session has taken the block, its bytes are
// overwritten, so a read of it after that (a late copy, a second delivery,
// a block handed out again while in use) reads markers.
class PoisoningRelay final : public StreamOutput {
public:
    explicit PoisoningRelay(std::weak_ptr<StreamOutput> session) : session_(std::move(session)) {}
    void streamDidOutputSampleBuffer(Stream& stream, const SampleBuffer& buffer,
                                     StreamOutputType type) override
    {
        if (auto receiver = session_.lock()) receiver->streamDidOutputSampleBuffer(stream, buffer, type);
        // The bytes are the pool's own, lent read-only to outputs.
        std::memset(const_cast<std::byte*>(buffer.data.data()), markerByte, buffer.data.size());
    }

private:
    const std::weak_ptr<StreamOutput> session_;
};

struct PoolShape {
    const char* name;
    std::size_t blocks;
    std::size_t framesPerBlock;
    std::size_t framesPerPost;
    // Enough audio for dozens of stalls: a large pool takes longer to run dry.
    std::int64_t frames;
};

// Keeps test listings readable: the shape's name, not its bytes.
void PrintTo(const PoolShape& shape, std::ostream* out)
{
    *out << shape.name;
}

// What the stream's read loop does with the server's audio, on a thread of
// its own as the server's: peek a chunk, ask the hand-off for room, hold
// while there is none, post, drop. A dropped chunk's memory is the server's
// again, and is overwritten at once.
class ServerReader {
public:
    ServerReader(std::shared_ptr<AudioHandOff> handOff, std::string path, PoolShape shape, std::uint32_t seed)
        : handOff_(std::move(handOff)),
          path_(std::move(path)),
          shape_(shape),
          random_(seed),
          source_(shape.blocks * shape.framesPerBlock * 2)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~ServerReader() { join(); }
    ServerReader(const ServerReader&) = delete;
    ServerReader& operator=(const ServerReader&) = delete;

    void join()
    {
        if (thread_.joinable()) thread_.join();
    }

    // Any thread.
    std::atomic<std::int64_t> posted{0};     // frames handed to the hand-off
    std::atomic<int> poolHolds{0};           // times the hand-off had no room
    std::atomic<int> fileHolds{0};           // times the file fell too far behind
    std::atomic<bool> holdingForRoom{false}; // in one of those holds now
    std::atomic<bool> holdingForFile{false}; // in one of those holds now
    std::atomic<bool> done{false};           // every frame posted and flushed, or stuck
    std::atomic<bool> stuck{false};          // a hold that did not end
    std::atomic<std::int64_t> dropped{0};    // frames post() refused

private:
    // Sizes that rarely divide a block: mostly up to two blocks (the
    // fragments a server hands over), now and then up to the whole pool.
    std::int64_t chunkFrames()
    {
        const auto block = static_cast<std::int64_t>(shape_.framesPerBlock);
        const auto pool = block * static_cast<std::int64_t>(shape_.blocks);
        const int kind = std::uniform_int_distribution<int>(0, 9)(random_);
        const std::int64_t most = kind < 3   ? std::min<std::int64_t>(64, pool)
                                  : kind < 8 ? std::min(2 * block, pool)
                                             : pool;
        return std::uniform_int_distribution<std::int64_t>(1, most)(random_);
    }

    std::int64_t framesInFile() const
    {
        std::error_code error;
        const auto size = std::filesystem::file_size(path_, error);
        if (error || size < caf::headerBytes) return 0;
        return static_cast<std::int64_t>(size - caf::headerBytes) / frameBytes;
    }

    void run()
    {
        std::int64_t index = firstIndex;
        const std::int64_t end = firstIndex + shape_.frames;
        while (index < end && !stuck) {
            const std::int64_t frames = std::min(chunkFrames(), end - index);
            for (std::int64_t i = 0; i < frames; ++i)
                putIndex(&source_[static_cast<std::size_t>(i * 2)], index + i);
            const auto bytes = std::as_bytes(std::span(source_)).first(static_cast<std::size_t>(frames) * 4);

            const std::int64_t after = index - firstIndex + frames;
            if (after - framesInFile() > aheadOfFileFrames) {
                ++fileHolds;
                holdingForFile = true;
                if (!waitFor([&] { return after - framesInFile() <= aheadOfFileFrames; }, 20s)) stuck = true;
                holdingForFile = false;
            }
            if (!handOff_->makeRoomFor(bytes.size())) {
                // The stream leaves the audio with the server and tries again;
                // here at once, so that a block is taken again the moment it
                // is back, while a faulty delivery might still be reading it.
                ++poolHolds;
                holdingForRoom = true;
                if (!waitFor([&] { return handOff_->makeRoomFor(bytes.size()); }, 20s, 0ms)) stuck = true;
                holdingForRoom = false;
            }
            dropped += handOff_->post(bytes, index);
            std::memset(source_.data(), markerByte, bytes.size());
            index += frames;
            posted = index - firstIndex;
        }
        handOff_->flush();
        done = true;
    }

    const std::shared_ptr<AudioHandOff> handOff_;
    const std::string path_;
    const PoolShape shape_;
    std::mt19937 random_;
    std::vector<std::int16_t> source_; // the server's memory a peek points into
    std::thread thread_;
};

class CapturePath : public SessionTest, public ::testing::WithParamInterface<PoolShape> {};

TEST_P(CapturePath, TheFileHoldsEveryFrameOnceInOrderThroughStallsAndReuse)
{
    const PoolShape shape = GetParam();
    const std::uint32_t seed = testSeed();
    SCOPED_TRACE("TAMBREL_PATH_SEED=" + std::to_string(seed));

    auto writerGate = std::make_shared<Gate>();
    CafWriterOptions options;
    options.beforeAudioWrite = [writerGate] { writerGate->pass(); };
    const std::string path = (dir / "rec" / "path.caf").string();
    session = AudioCapture::init(
        URL::fileURLWithPath(path),
        MediaServices{platform.captureService, makeCafWriterFactory(options), platform.fileManager},
        recorded.host(), steadyDelayClock());
    ASSERT_EQ(session->start(), std::nullopt);

    FakeStream& stream = *platform.captureService->stream;
    const std::shared_ptr<SerialQueue> queue = stream.audioQueue();
    ASSERT_TRUE(queue);
    AudioStreamDescription format;
    format.sampleRate = 48000;
    format.channelCount = 2;
    format.format = SampleFormat::int16;
    auto relay = std::make_shared<PoisoningRelay>(session);
    auto handOff = AudioHandOff::create({relay, queue, platform.captureService->stream}, format, shape.blocks,
                                        shape.framesPerBlock, shape.framesPerPost);

    ServerReader server(handOff, path, shape, seed);
    // Stalls at random moments until the server has read everything: the
    // audio queue until the server finds no room in the pool; the writer
    // until the server holds for the file, or while some audio passes; or
    // neither while some audio passes.
    std::mt19937 random(seed ^ 0x9E3779B9u);
    const auto until = [&](const std::function<bool()>& condition) {
        waitFor([&] { return condition() || server.done; }, 30s);
        return condition();
    };
    const auto somePassed = [&] {
        const std::int64_t from = server.posted;
        const auto more = std::uniform_int_distribution<std::int64_t>(0, 4000)(random);
        return [&server, from, more] { return server.posted >= from + more; };
    };
    auto queueGate = std::make_shared<Gate>();
    int queueStalls = 0, ranDry = 0, writerStalls = 0, backedUp = 0;
    while (!server.done) {
        const int action = std::uniform_int_distribution<int>(0, 9)(random);
        if (action < 5) {
            queueGate->shut();
            queue->async([queueGate] { queueGate->pass(); });
            ++queueStalls;
            ranDry += until([&] { return queueGate->waiting() > 0 && server.holdingForRoom; });
            queueGate->open();
        } else if (action < 8) {
            writerGate->shut();
            ++writerStalls;
            if (action == 5)
                backedUp += until([&] { return writerGate->waiting() > 0 && server.holdingForFile; });
            else
                until([&, passed = somePassed()] { return passed() || server.holdingForFile; });
            writerGate->open();
        } else {
            until(somePassed());
        }
    }
    server.join();
    std::cout << "[  measure ] " << queueStalls << " queue stalls (" << ranDry << " ran the pool dry), "
              << writerStalls << " writer stalls (" << backedUp << " held the server up), "
              << server.poolHolds << " holds for room\n";
    EXPECT_FALSE(server.stuck) << "the server's thread held for good after " << server.posted << " frames";

    auto stopped = std::make_shared<std::atomic<bool>>(false);
    session->stop([stopped] { *stopped = true; });
    ASSERT_TRUE(waitFor([&] { return stopped->load(); }));

    EXPECT_EQ(server.dropped, 0) << "the hand-off dropped audio it had said it had room for";
    EXPECT_EQ(recorded.errors(), std::vector<std::string>{});
    EXPECT_GT(ranDry, 0) << "no stall of the queue ran the pool dry, in " << queueStalls;
    EXPECT_GT(backedUp, 0) << "no stall of the writer held the server up, in " << writerStalls;
    const ReaderView file = readWithLibsndfile(path);
    ASSERT_TRUE(file.opened) << file.error;
    EXPECT_EQ(judge(file.samples, server.posted), "");
}

// The stream's own pool (16 blocks of 40 ms, handed on at 20 ms), and smaller
// ones that run dry at once: every post on its own, gathering that does not
// divide a block, a single block.
INSTANTIATE_TEST_SUITE_P(Pools, CapturePath,
                         ::testing::Values(PoolShape{"stream", 16, 1920, 960, 120 * 48000},
                                           PoolShape{"every_post_alone", 4, 100, 0, 60 * 48000},
                                           PoolShape{"gathering", 3, 256, 200, 60 * 48000},
                                           PoolShape{"one_block", 1, 480, 0, 60 * 48000}),
                         [](const ::testing::TestParamInfo<PoolShape>& shape) {
                             return std::string(shape.param.name);
                         });

} // namespace
} // namespace tambrel::testing
