// A recording as a host makes it: the known signal plays, tambrel records,
// a stop signal ends it; the file must hold exactly what was played, up to
// the stop.
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/gtest_support.h"

#include <signal.h>

#include <tuple>

namespace tambrel::testing {
namespace {

enum class StopBy { sigterm, sigint, sigtermBurst };

std::string nameOf(StopBy stop)
{
    switch (stop) {
    case StopBy::sigterm:
        return "sigterm";
    case StopBy::sigint:
        return "sigint";
    case StopBy::sigtermBurst:
        return "sigtermBurst";
    }
    return "?";
}

void PrintTo(StopBy stop, std::ostream* out)
{
    *out << nameOf(stop);
}

class RecordingTest : public EndToEndTest,
                      public ::testing::WithParamInterface<std::tuple<ServerKind, StopBy>> {};

TEST_P(RecordingTest, FileHoldsExactlyWhatWasPlayedUpToTheStop)
{
    const auto [kind, stopBy] = GetParam();
    if (!startServerForExactAudio(kind)) return;
    auto playing = PlayingSignal::start(server(), 11, 8s);
    ASSERT_TRUE(playing) << playing.error().description;
    const std::string out = file("recording.caf");

    if (!startRecording(out)) return;
    auto& process = recorder();
    const auto ready = readyAt();
    ASSERT_TRUE((*playing)->waitForHeard(ready, 1000ms, 10s)) << (*playing)->describeReference();

    const auto stopAt = Clock::now();
    switch (stopBy) {
    case StopBy::sigterm:
        EXPECT_FALSE(process.signal(SIGTERM));
        break;
    case StopBy::sigint:
        EXPECT_FALSE(process.signal(SIGINT));
        break;
    case StopBy::sigtermBurst:
        for (int i = 0; i < 10; ++i)
            process.signal(SIGTERM); // the later ones may find the process gone
        break;
    }
    auto exit = process.waitForExit(exitTimeout);
    ASSERT_TRUE(exit) << "still running after the stop signal";
    EXPECT_TRUE(exit->exitedWith(0)) << exit->describe() << "; stderr: " << process.stderrText();
    EXPECT_EQ(process.stdoutText(), "READY\n");
    EXPECT_EQ(process.stderrText(), "");

    reportMeasure("ready_after_spawn_ms", msBetween(process.spawnedAt(), ready), "ms");
    reportMeasure("stop_ms", msBetween(stopAt, exit->at), "ms");
    // Losing the audio the server still held at the stop costs a whole
    // fragment or more; a sound stop loses at most one short fragment.
    expectExactUpTo(**playing, expectReadableCaf(out), stopAt, "tail_missing_ms", 100.0);
}

INSTANTIATE_TEST_SUITE_P(Servers, RecordingTest,
                         ::testing::Combine(::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                                            ::testing::Values(StopBy::sigterm, StopBy::sigint,
                                                              StopBy::sigtermBurst)),
                         [](const auto& param) {
                             return nameOf(std::get<0>(param.param)) + "_" + nameOf(std::get<1>(param.param));
                         });

} // namespace
} // namespace tambrel::testing
