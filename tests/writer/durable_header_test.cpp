// What the header claims while a sync runs. A recorder killed during a slow
// sync leaves the header the page cache holds: it must not have moved back
// from what it claimed before. A power cut during it leaves whatever reached
// the disk: a header written only by syncs must never claim bytes that were
// not durable when it was written. The sync here is a stand-in that reads
// the header through a descriptor of its own while the file waits in it,
// then makes the data durable as the real one does.
#include "platform/caf/caf_file.h"
#include "tests/writer/writer_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tambrel::testing {
namespace {

struct SyncCase {
    const char* name;
    bool updateHeaderBetweenSyncs; // as a writer without a sync policy does
};

void PrintTo(const SyncCase& c, std::ostream* os)
{
    *os << c.name;
}

class HeaderDuringSync : public ::testing::TestWithParam<SyncCase> {};

TEST_P(HeaderDuringSync, NeverMovesBackAndNeverClaimsWhatWasNotDurable)
{
    const SyncCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("out.caf");
    std::int64_t claimedDuringSync = -1;
    auto file = caf::CafFile::create(path, caf::PcmFormat{}, [&](int fd) {
        claimedDuringSync = headerFrames(path);
        return ::fdatasync(fd);
    });
    ASSERT_TRUE(file) << file.error().description;

    constexpr std::int64_t frames = 48000;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("sync " + std::to_string(round + 1));
        const Samples samples = pattern(round * frames, frames);
        const iovec piece{const_cast<std::int16_t*>(samples.data()), samples.size() * sizeof(std::int16_t)};
        ASSERT_FALSE(file->appendAudio(std::span(&piece, 1)));
        if (c.updateHeaderBetweenSyncs) {
            ASSERT_FALSE(file->updateHeader());
        }
        const std::int64_t claimedBefore = headerFrames(path);
        const std::int64_t durableBefore = file->durableBytes() / 4;

        ASSERT_FALSE(file->sync());
        EXPECT_GE(claimedDuringSync, claimedBefore) << "the header moved back while the data was synced";
        if (!c.updateHeaderBetweenSyncs) {
            EXPECT_LE(claimedDuringSync, durableBefore) << "the header claimed frames not yet durable";
        }
        EXPECT_EQ(headerFrames(path), (round + 1) * frames) << "after the sync";
        EXPECT_EQ(file->durableBytes(), (round + 1) * frames * 4);
    }
    ASSERT_FALSE(file->finish());
    EXPECT_TRUE(fileSamples(path) == pattern(0, 3 * frames));
}

INSTANTIATE_TEST_SUITE_P(Table, HeaderDuringSync,
                         ::testing::Values(SyncCase{"headerOnlyBySyncs", false},
                                           SyncCase{"headerUpdatedBetweenSyncs", true}),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace tambrel::testing
