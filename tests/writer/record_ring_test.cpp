// The queue between the appending thread and the writer thread, under
// concurrent use with many wraps: every record arrives once, in order, intact,
// and records read again after a rewind arrive the same.
#include "platform/caf/record_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace tambrel::testing {
namespace {

using caf::RecordRing;

std::byte fill(std::int64_t record, std::size_t i)
{
    return std::byte(std::uint8_t(record * 31 + std::int64_t(i)));
}

TEST(RecordRing, DeliversEveryRecordOnceInOrderAcrossWraps)
{
    constexpr std::int64_t records = 20000;
    RecordRing ring(4096); // small: a wrap every few records
    std::int64_t mismatches = 0;
    std::int64_t received = 0;

    std::int64_t rewinds = 0;
    std::thread consumer([&] {
        RecordRing::Record r;
        std::int64_t released = 0;
        while (received < records) {
            int batch = 0;
            while (batch < 8 && ring.read(r)) {
                const std::int64_t n = received++;
                const bool silence = n % 5 == 0;
                const std::size_t size = silence ? 0 : std::size_t(n * 7 % 1000);
                bool ok = r.kind == (silence ? RecordRing::Kind::silence : RecordRing::Kind::audio) &&
                          r.frames == n && r.payload.size() == size;
                for (std::size_t i = 0; ok && i < r.payload.size(); ++i)
                    ok = r.payload[i] == fill(n, i);
                mismatches += ok ? 0 : 1;
                ++batch;
            }
            // Every third batch is given up, as after a failed write, and
            // must come again, the same, in the same order.
            if (batch > 0 && (received + rewinds) % 3 == 0) {
                ring.rewind();
                received = released;
                ++rewinds;
                continue;
            }
            ring.release();
            released = received;
            if (batch == 0) std::this_thread::yield();
        }
    });

    for (std::int64_t n = 0; n < records;) {
        const bool silence = n % 5 == 0;
        const std::size_t size = silence ? 0 : std::size_t(n * 7 % 1000);
        auto payload = ring.reserve(silence ? RecordRing::Kind::silence : RecordRing::Kind::audio, n, size);
        if (payload.data() == nullptr) {
            std::this_thread::yield();
            continue;
        }
        for (std::size_t i = 0; i < size; ++i)
            payload[i] = fill(n, i);
        ring.commit();
        ++n;
    }
    consumer.join();
    EXPECT_EQ(received, records);
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(rewinds, 100);
}

TEST(RecordRing, RefusesWhatDoesNotFitWithoutChangingAnything)
{
    RecordRing ring(256);
    EXPECT_TRUE(ring.reserve(RecordRing::Kind::audio, 1, 300).empty()); // larger than the ring
    EXPECT_EQ(ring.freeBytes(), 256u);
    ASSERT_FALSE(ring.reserve(RecordRing::Kind::audio, 1, 200).empty());
    ring.commit();
    EXPECT_TRUE(ring.reserve(RecordRing::Kind::audio, 2, 100).empty());
    EXPECT_EQ(ring.freeBytes(), 256u - RecordRing::recordBytes(200));
}

} // namespace
} // namespace tambrel::testing
