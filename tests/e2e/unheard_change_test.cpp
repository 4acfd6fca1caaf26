// A default change that tambrel's connection never hears of: pipewire-pulse
// can miss one for one client and then reports the old default to it for as
// long as it stays connected. The player moves on to the new output and our
// monitor goes silent; the recording must find the new default by itself and
// follow it, not record silence to the stop. The real binary, with its
// connection's server events taken away by a preloaded shim after a first
// switch it heard of (after which its stream is pinned to the output it
// moved to: the session manager does not move it either).
#include "tests/e2e/scene.h"
#include "tests/support/gtest_support.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace tambrel::testing {
namespace {

class UnheardChangeTest : public ::testing::TestWithParam<ServerKind> {};

TEST_P(UnheardChangeTest, RecordingFindsTheNewDefaultByItsSilence)
{
    auto started = SoundServer::start(GetParam());
    if (!started) {
        if (everythingMustRun()) GTEST_FAIL() << started.error().description;
        GTEST_SKIP() << "cannot start " << nameOf(GetParam()) << ": " << started.error().description;
    }
    auto& server = **started;
    ASSERT_FALSE(server.addSink("second"));
    ASSERT_FALSE(server.addSink("third"));

    const Samples signal = makeTestSignal(31, 30 * testRate);
    const SignalIndex index(signal);
    auto player = Player::start(server, signal, {}, 0);
    ASSERT_TRUE(player) << player.error().description;

    auto dir = TempDir::create("/tmp/tambrel-e2e-");
    ASSERT_TRUE(dir);
    const std::string out = (*dir / "unheard.caf").string();
    auto environment = server.environment();
    environment["LD_PRELOAD"] = TAMBREL_UNHEARD_EVENTS_SHIM;
    const std::string deafWhile = (*dir / "deaf").string();
    environment["TAMBREL_TEST_DEAF_WHILE"] = deafWhile;
    // A sanitizer's runtime would otherwise insist on coming first.
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    auto tambrel = spawnTambrel(environment, {"--out", out});
    ASSERT_TRUE(tambrel) << tambrel.error().description;
    auto& process = **tambrel;
    ASSERT_TRUE(process.waitForStdoutLine("READY", readyTimeout))
        << "no READY; stderr: " << process.stderrText();
    std::this_thread::sleep_for(1000ms);

    ASSERT_FALSE(server.setDefaultSink("second"));
    // What the server played where the player goes next: a player that
    // stalls there on a loaded machine is the server's silence, not ours.
    auto onThird = RawRecorder::start(server, "third.monitor", 20);
    ASSERT_TRUE(onThird) << onThird.error().description;
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(std::ofstream(deafWhile).good());
    ASSERT_FALSE(server.setDefaultSink("third"));
    // Without a look of its own the file would be silent from here to the stop.
    std::this_thread::sleep_for(3000ms);
    const std::string streamsAtStop = server.streamsNow();

    const auto stopAt = Clock::now();
    EXPECT_FALSE(process.signal(SIGTERM));
    auto exit = process.waitForExit(exitTimeout);
    ASSERT_TRUE(exit) << "still running after the stop signal";
    EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();
    EXPECT_EQ(process.stderrText(), "");

    const Samples recorded = expectReadableCaf(out);
    const Alignment alignment = index.align(recorded);
    ASSERT_TRUE(alignment.found) << alignment.describe();
    // The moves' gaps, the second's mostly: the silence while the old monitor
    // was silent, the look and the move. Unfollowed, it would be the 3 s to
    // the stop.
    const double gapMs =
        millisecondsOf(alignment.droppedFrames + alignment.insertedFrames + alignment.mismatchedFrames);
    reportMeasure("unheard_switch_gap_ms", gapMs, "ms");
    EXPECT_LT(gapMs, 1500.0) << streamsAtStop << "\n" << alignment.describe();
    // And the file goes on with the signal to its end, as far as the server
    // played it there: the reader on the last output heard up to the stop.
    (*onThird)->stop();
    Samples heardByStop = (*onThird)->samples();
    heardByStop.resize(
        std::min<std::size_t>(heardByStop.size(), std::size_t((*onThird)->framesBy(stopAt)) * testChannels));
    const Alignment heard = index.align(heardByStop);
    const double heardTailMs = millisecondsOf(framesOf(heardByStop) - (heard.found ? heard.recordedEnd : 0));
    EXPECT_LT(millisecondsOf(framesOf(recorded) - alignment.recordedEnd), 500.0 + heardTailMs)
        << streamsAtStop << "\nthe reader on the last output: " << heard.describe() << "\n"
        << alignment.describe();
}

// PulseAudio tells every client of every change: the look is pipewire-pulse's only.
INSTANTIATE_TEST_SUITE_P(Servers, UnheardChangeTest, ::testing::Values(ServerKind::pipewire),
                         [](const auto& param) { return std::string(nameOf(param.param)); });

} // namespace
} // namespace tambrel::testing
