// The queue between the appending thread and the writer thread, under
// concurrent use with many wraps: every record arrives once, in order, intact,
// and records read again after a rewind arrive the same. Only the pages that
// hold records are resident, and giving released pages back spares the
// records that share a page with them.
#include "platform/caf/record_ring.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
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
    auto made = RecordRing::create(4096); // small: a wrap every few records
    ASSERT_TRUE(made);
    RecordRing& ring = *made.value();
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
    auto made = RecordRing::create(256);
    ASSERT_TRUE(made);
    RecordRing& ring = *made.value();
    EXPECT_TRUE(ring.reserve(RecordRing::Kind::audio, 1, 300).empty()); // larger than the ring
    EXPECT_EQ(ring.freeBytes(), 256u);
    ASSERT_FALSE(ring.reserve(RecordRing::Kind::audio, 1, 200).empty());
    ring.commit();
    EXPECT_TRUE(ring.reserve(RecordRing::Kind::audio, 2, 100).empty());
    EXPECT_EQ(ring.freeBytes(), 256u - RecordRing::recordBytes(200));
}

std::size_t pageSize()
{
    return std::size_t(::sysconf(_SC_PAGESIZE));
}

// Whether the page holding `at` is resident.
bool resident(const std::byte* at)
{
    const auto page = std::uintptr_t(at) / pageSize() * pageSize();
    unsigned char state = 0;
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(page), pageSize(), &state), 0) << std::strerror(errno);
    return (state & 1) != 0;
}

// Pages lying wholly inside the span, resident or not, as "1" and "0".
std::string residency(std::span<const std::byte> bytes)
{
    std::string pages;
    const auto first = (std::uintptr_t(bytes.data()) + pageSize() - 1) / pageSize() * pageSize();
    for (auto page = first; page + pageSize() <= std::uintptr_t(bytes.data() + bytes.size());
         page += pageSize())
        pages += resident(reinterpret_cast<const std::byte*>(page)) ? '1' : '0';
    return pages;
}

TEST(RecordRing, HoldsResidentOnlyThePagesOfRecordsNotYetReleased)
{
    const std::size_t page = pageSize();
    auto made = RecordRing::create(64 * page);
    ASSERT_TRUE(made);
    RecordRing& ring = *made.value();

    // A record that covers pages of its own, and one that starts on the
    // page where the first ends.
    const std::size_t firstBytes = 8 * page + page / 2;
    const std::size_t secondBytes = 4 * page;
    std::span<std::byte> first = ring.reserve(RecordRing::Kind::audio, 1, firstBytes);
    ASSERT_EQ(first.size(), firstBytes);
    EXPECT_EQ(residency(first), std::string(7, '0')) << "nothing is touched before a record lands";
    std::memset(first.data(), 0x11, first.size());
    ring.commit();
    EXPECT_EQ(residency(first), std::string(7, '1'));
    std::span<std::byte> second = ring.reserve(RecordRing::Kind::audio, 2, secondBytes);
    ASSERT_EQ(second.size(), secondBytes);
    std::memset(second.data(), 0x22, second.size());
    ring.commit();

    // Read, given up and read again: the pages stay until the release.
    RecordRing::Record r;
    ASSERT_TRUE(ring.read(r));
    ring.rewind();
    ASSERT_TRUE(ring.read(r));
    ASSERT_EQ(r.frames, 1);
    ring.release();
    EXPECT_EQ(residency(first), std::string(7, '0')) << "released pages go back";
    EXPECT_TRUE(resident(second.data())) << "the page the second record starts on is kept";

    ASSERT_TRUE(ring.read(r));
    ASSERT_EQ(r.frames, 2);
    ASSERT_EQ(r.payload.size(), secondBytes);
    std::size_t wrong = 0;
    for (std::byte b : r.payload)
        wrong += b == std::byte(0x22) ? 0 : 1;
    EXPECT_EQ(wrong, 0u) << "the record sharing a page with released ones is intact";
    ring.release();
    EXPECT_EQ(ring.freeBytes(), ring.capacity());
}

} // namespace
} // namespace tambrel::testing
