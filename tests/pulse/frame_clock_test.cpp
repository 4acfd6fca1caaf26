// Time stamps counted in frames: exact over hours of jittery arrivals, moved
// forward by exactly what a stalled reader lost, and left alone by late but
// complete audio and by a device clock that drifts.
#include "platform/pulse/frame_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>

namespace tambrel {
namespace {

constexpr std::int32_t rate = 48000;
constexpr std::int64_t chunk = 480;  // 10 ms
constexpr std::int64_t msNs = 1'000'000;

std::int64_t framesToNs(std::int64_t frames, double ppm = 0)
{
    return static_cast<std::int64_t>(static_cast<double>(frames) * 1e9 / rate * (1.0 + ppm * 1e-6));
}

// A simulated source: chunks produced on the device clock, read after a
// pipeline latency with jitter; `lose` drops produced frames after a stall.
struct Scenario {
    const char* name;
    double seconds;
    double devicePpm;          // device clock slower (+) than the monotonic one
    double stallAtSeconds;     // < 0: no stall
    std::int64_t stallMs;
    std::int64_t lostMs;       // of the stall, frames the server dropped
    std::int64_t expectDetectedMs;
};

class FrameClockScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(FrameClockScenario, StampsFollowTheCountAndTheLoss)
{
    const Scenario& s = GetParam();
    FrameClock clock(rate);
    std::mt19937 random(42);
    std::uniform_int_distribution<std::int64_t> jitter(0, 4 * msNs);
    const std::int64_t latencyNs = 15 * msNs;
    const std::int64_t origin = 5'000'000'000'000;  // an uptime of 5000 s
    const bool stall = s.stallAtSeconds >= 0;
    const auto stallFrame = static_cast<std::int64_t>(s.stallAtSeconds * rate);
    const std::int64_t stallBegin = origin + framesToNs(stallFrame, s.devicePpm) + latencyNs;
    const std::int64_t stallEnd = stallBegin + s.stallMs * msNs;
    const std::int64_t lostFrames = s.lostMs * rate / 1000;
    const auto totalFrames = static_cast<std::int64_t>(s.seconds * rate);

    std::int64_t delivered = 0;
    std::int64_t expectedStart = -1;  // the next stamp if nothing was lost
    std::int64_t jumps = 0;
    bool lossApplied = false;
    for (std::int64_t end = chunk; end <= totalFrames; end += chunk) {
        if (stall && !lossApplied && end > stallFrame) {
            lossApplied = true;
            end += lostFrames;  // the server dropped these while the reader stalled
        }
        std::int64_t arrival = origin + framesToNs(end, s.devicePpm) + latencyNs + jitter(random);
        if (stall && arrival >= stallBegin && arrival < stallEnd) arrival = stallEnd;
        const std::int64_t start = clock.stamp(arrival, chunk);
        if (expectedStart >= 0) jumps += start - expectedStart;
        expectedStart = start + chunk;
        delivered += chunk;
    }
    const std::int64_t tolerance = 5 * rate / 1000;
    if (s.expectDetectedMs == 0)
        EXPECT_EQ(clock.framesDetectedLost(), 0);
    else
        EXPECT_LE(std::abs(clock.framesDetectedLost() - s.expectDetectedMs * rate / 1000), tolerance);
    EXPECT_EQ(jumps, clock.framesDetectedLost()) << "stamps move only by detected loss";
    EXPECT_EQ(clock.position(), delivered + clock.framesDetectedLost());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameClockScenario,
    ::testing::Values(
        Scenario{"steady_three_hours", 3 * 3600.0, 0, -1, 0, 0, 0},
        Scenario{"slow_device_clock_over_an_hour", 3600.0, 150, -1, 0, 0, 0},
        Scenario{"fast_device_clock_over_an_hour", 3600.0, -150, -1, 0, 0, 0},
        Scenario{"late_but_complete", 10.0, 0, 3.0, 300, 0, 0},
        Scenario{"stall_that_loses_100ms", 10.0, 0, 3.0, 400, 100, 100},
        Scenario{"stall_that_loses_2s", 20.0, 0, 3.0, 2500, 2000, 2000}),
    [](const ::testing::TestParamInfo<Scenario>& param) { return std::string(param.param.name); });

TEST(FrameClock, AnchorsTheFirstChunkSoItEndsWhenItArrived)
{
    FrameClock clock(rate);
    const std::int64_t now = 1'000'000'000'000;  // 1000 s
    const std::int64_t start = clock.stamp(now, chunk);
    EXPECT_EQ(start + chunk, now / 1000 * rate / 1'000'000);
    EXPECT_EQ(clock.stamp(now + 10 * msNs, chunk), start + chunk);
    clock.skip(100);
    EXPECT_EQ(clock.stamp(now + 20 * msNs, chunk), start + 2 * chunk + 100) << "a hole moves time on";
}

} // namespace
} // namespace tambrel
