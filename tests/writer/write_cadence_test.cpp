// When the writer writes: queued audio reaches the file, and the header's
// data size follows it, at most one period (the writer's part of the crash
// window) after it was queued, in one write per period rather than one per
// delivery; the file opens in every reader at every moment in between, and
// while each period's sync runs the header has not moved back. On a clock
// moved by hand, so each period is checked to the tick.
#include "tests/support/manual_clock.h"
#include "tests/writer/writer_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace tambrel::testing {
namespace {

using namespace std::chrono_literals;

struct CadenceCase {
    const char* name;
    std::chrono::milliseconds delivery; // the capture's buffer length
};

void PrintTo(const CadenceCase& c, std::ostream* os)
{
    *os << c.name;
}

class WriteCadence : public ::testing::TestWithParam<CadenceCase> {};

TEST_P(WriteCadence, TheHeaderFollowsTheAudioOncePerPeriodAndEveryReaderOpensTheFileMeanwhile)
{
    const CadenceCase& c = GetParam();
    ManualClock clock;
    std::mutex mutex;
    std::vector<DelayClock::TimePoint> updates; // guarded by mutex
    CafWriterOptions options;
    const auto period = options.flushInterval;
    options.clock = &clock;
    // What the header claimed before each sync and while it ran: a kill
    // during a slow sync leaves the latter.
    std::int64_t claimedBefore = 0;     // writer thread only
    std::vector<std::string> movedBack; // guarded by mutex
    int syncs = 0;                      // guarded by mutex
    std::string path;                   // set before writing starts
    options.afterSizeUpdate = [&](DelayClock::TimePoint at, std::int64_t bytes) {
        claimedBefore = bytes / 4;
        std::lock_guard lock(mutex);
        updates.push_back(at);
    };
    options.dataSync = [&](int fd) {
        const std::int64_t during = headerFrames(path);
        const ReaderView view = readWithLibsndfile(path);
        std::lock_guard lock(mutex);
        ++syncs;
        if (during < claimedBefore || !view.opened || view.frames() < claimedBefore)
            movedBack.push_back("sync " + std::to_string(syncs) + ": the header claimed " +
                                std::to_string(claimedBefore) + " frames before it, " +
                                std::to_string(during) + " during it; libsndfile read " +
                                std::to_string(view.opened ? view.frames() : -1));
        return ::fdatasync(fd);
    };
    WriterRig rig(options);
    path = rig.path;
    ASSERT_TRUE(rig.writer);

    const std::int64_t frames = 48 * c.delivery.count();
    struct Queued {
        DelayClock::TimePoint at;
        std::int64_t end; // frames queued by then
    };
    std::vector<Queued> queued;
    std::int64_t next = 0;
    int deliveries = 0;
    for (auto played = 0ms; played < 3s; played += c.delivery) {
        ASSERT_TRUE(rig.appendPattern(next, frames));
        next += frames;
        ++deliveries;
        queued.push_back({clock.now(), next});
        clock.advance(c.delivery);

        // Everything queued a period ago or longer is in the file and counted.
        std::int64_t due = 0;
        for (const Queued& q : queued)
            if (q.at + period <= clock.now()) due = q.end;
        ASSERT_TRUE(waitFor([&] { return headerFrames(rig.path) >= due; }))
            << "at " << played.count() << " ms the header claims " << headerFrames(rig.path) << " frames, "
            << due << " were queued a period ago";

        // A copy taken now opens with what its header claims, whatever has
        // been written after it; every reader at each period's end.
        const std::string copy = rig.dir.file("copy.caf");
        ASSERT_TRUE(copyLikeCp(rig.path, copy));
        const std::int64_t claimed = headerFrames(copy);
        const bool allReaders = (played + c.delivery) % period < c.delivery;
        for (const ReaderView& v :
             allReaders ? readWithAllReaders(copy) : std::vector<ReaderView>{readWithLibsndfile(copy)}) {
            ASSERT_TRUE(v.opened) << "at " << played.count() << " ms, " << v.reader << ": " << v.describe();
            EXPECT_EQ(v.frames(), claimed) << "at " << played.count() << " ms, " << v.reader;
            EXPECT_TRUE(v.samples == pattern(0, claimed)) << "at " << played.count() << " ms, " << v.reader;
        }
    }

    std::lock_guard lock(mutex);
    EXPECT_GT(syncs, 0);
    EXPECT_TRUE(movedBack.empty()) << ::testing::PrintToString(movedBack);
    ASSERT_FALSE(updates.empty());
    // This clock jumps a whole delivery at once, so the writer's period
    // timer can come due in the same instant as the next delivery and drain
    // the first records of it while the rest are still being queued; the
    // delivery's kick then writes the rest at that same instant. On a real
    // clock the timer falls between two deliveries. Counted in instants,
    // then.
    std::vector<DelayClock::TimePoint> instants = updates;
    instants.erase(std::unique(instants.begin(), instants.end()), instants.end());
    std::string times;
    for (const auto at : updates)
        times += " " + std::to_string(
                           std::chrono::duration_cast<std::chrono::milliseconds>(at - updates[0]).count());
    EXPECT_LE(int(instants.size()), deliveries)
        << "size updates at more instants than deliveries, at (ms):" << times;
    // A write goes out with the delivery after which the next would come
    // past the period's end, or at that end: never two within a period but
    // for one delivery's length.
    for (std::size_t i = 1; i < updates.size(); ++i)
        EXPECT_GT(updates[i] - updates[i - 1], period - c.delivery)
            << "size updates " << i - 1 << " and " << i << " are "
            << std::chrono::duration_cast<std::chrono::milliseconds>(updates[i] - updates[i - 1]).count()
            << " ms apart";
    ASSERT_TRUE(rig.finish());
}

INSTANTIATE_TEST_SUITE_P(Table, WriteCadence,
                         ::testing::Values(CadenceCase{"tenMillisecondBuffers", 10ms},
                                           CadenceCase{"eightyMillisecondBuffers", 80ms},
                                           CadenceCase{"buffersLongerThanThePeriod", 300ms}),
                         [](const auto& row) { return std::string(row.param.name); });

// Between two size updates the file is longer than its header says: samples
// written since, or (had the space ahead been reserved without KEEP_SIZE)
// zeros up to the end of the reservation. Every reader goes by the header.
struct TrailerCase {
    const char* name;
    std::vector<char> trailer;
};

void PrintTo(const TrailerCase& c, std::ostream* os)
{
    *os << c.name;
}

class LongerThanItsHeader : public ::testing::TestWithParam<TrailerCase> {};

TEST_P(LongerThanItsHeader, OpensInEveryReaderWithTheHeadersFrameCount)
{
    WriterRig rig;
    ASSERT_TRUE(rig.writer);
    constexpr std::int64_t frames = 48000;
    ASSERT_TRUE(rig.appendPattern(0, frames));
    ASSERT_TRUE(rig.finish());
    {
        std::ofstream out(rig.path, std::ios::binary | std::ios::app);
        const std::vector<char>& trailer = GetParam().trailer;
        ASSERT_TRUE(out.write(trailer.data(), std::streamsize(trailer.size())));
    }
    ASSERT_EQ(headerFrames(rig.path), frames);
    for (const ReaderView& v : readWithAllReaders(rig.path)) {
        ASSERT_TRUE(v.opened) << v.reader << ": " << v.describe();
        EXPECT_EQ(v.frames(), frames) << v.reader;
        EXPECT_TRUE(v.samples == pattern(0, frames)) << v.reader;
    }
}

std::vector<char> laterSamples()
{
    const Samples later = pattern(48000, 4800);
    std::vector<char> bytes(later.size() * 2);
    std::memcpy(bytes.data(), later.data(), bytes.size());
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(Table, LongerThanItsHeader,
                         ::testing::Values(TrailerCase{"samplesWrittenSinceTheUpdate", laterSamples()},
                                           TrailerCase{"reservedSpaceAsZeros", std::vector<char>(1 << 20, 0)},
                                           TrailerCase{"partOfAFrame", std::vector<char>(3, 0x55)}),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace tambrel::testing
