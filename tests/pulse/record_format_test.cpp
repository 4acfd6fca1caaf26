// The fragment asked of pipewire-pulse while recording must come back, through
// libpulse's rounding and pipewire-pulse's and the graph's, as one whole
// cycle of the graph: a frame less and the graph would run cycles of half
// the length for as long as we record.
#include "platform/pulse/record_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

namespace tambrel {
namespace {

struct CycleCase {
    const char* name;
    std::uint32_t graphRate; // 0: the server did not say
};

class FragmentForCycle : public ::testing::TestWithParam<CycleCase> {};

// The graph's quantum for a record stream at 48 kHz asking for `fragsize`
// bytes: pipewire-pulse takes the fragment's frames at the stream's rate as
// the node's latency, and the graph counts it in its own frames, rounding
// down, and runs the power of two at or below it.
std::uint32_t quantumFor(std::uint32_t fragsize, std::uint32_t graphRate)
{
    const std::uint64_t frames = fragsize / 4;
    return std::bit_floor(static_cast<std::uint32_t>(frames * graphRate / 48000));
}

TEST_P(FragmentForCycle, IsTheShortestThatKeepsTheWholeCycle)
{
    StreamConfiguration configuration;
    configuration.setSampleRate(48000);
    configuration.setChannelCount(2);
    const RecordFormat format(configuration);
    const std::uint32_t graphRate = GetParam().graphRate == 0 ? 48000 : GetParam().graphRate;

    const std::uint64_t microseconds = format.fragmentForCycle(GetParam().graphRate, 2048);
    const std::uint32_t fragsize = format.attributes(microseconds).fragsize;
    EXPECT_EQ(fragsize % 4, 0u);
    EXPECT_EQ(quantumFor(fragsize, graphRate), 2048u) << fragsize << " bytes";
    EXPECT_LT(quantumFor(fragsize - 4, graphRate), 2048u) << "a frame shorter would do";
}

INSTANTIATE_TEST_SUITE_P(Rates, FragmentForCycle,
                         ::testing::Values(CycleCase{"graphAt48k", 48000}, CycleCase{"graphAt44k1", 44100},
                                           CycleCase{"graphAt96k", 96000}, CycleCase{"graphAt88k2", 88200},
                                           CycleCase{"graphAt32k", 32000}, CycleCase{"unknown", 0}),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace tambrel
