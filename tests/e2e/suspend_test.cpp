// The recorded output is suspended under a recording and resumed (a user's
// `pactl suspend-sink`, or a server setting up a new output just after a
// restart): nothing plays meanwhile, and the player goes on where it was.
// The file keeps to the wall clock, as a host lining it up with a screen
// recording needs: the time the output stood still is silence of its length
// at its place, and the audio on either side of it is whole. PulseAudio
// only: pipewire-pulse's `suspend-sink` leaves the player's audio off the
// monitor for good (every reader hears silence from then on), so there is
// no time to place.
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/gtest_support.h"
#include "tests/support/kept_evidence.h"

#include <signal.h>

#include <cmath>
#include <thread>

namespace tambrel::testing {
namespace {

using std::chrono::milliseconds;

class SuspendTest : public EndToEndTest {};

// A frame of the signal near the file's `at`, where the file holds it, and
// when the reference says it was captured.
std::optional<PlayingSignal::Landmark> landmarkNear(PlayingSignal& playing, const Samples& recorded,
                                                    std::int64_t at, std::int64_t step)
{
    for (int tries = 0; tries < 30; ++tries, at += step) {
        if (at < 0 || at >= framesOf(recorded)) return std::nullopt;
        const auto played = playing.index().positionOf(recorded, at);
        if (!played) continue;
        if (auto captured = playing.capturedAt(*played)) return PlayingSignal::Landmark{at, *captured};
    }
    return std::nullopt;
}

TEST_F(SuspendTest, TheTimeTheOutputStoodStillIsSilenceOfItsLength)
{
    if (!startServerForExactAudio(ServerKind::pulseaudio)) return;
    auto playing = PlayingSignal::start(server(), 91, 30s);
    ASSERT_TRUE(playing) << playing.error().description;
    auto& signal = **playing;
    const std::string out = file("recording.caf");
    if (!startRecording(out)) return;
    auto& process = recorder();
    ASSERT_TRUE(signal.waitForHeard(readyAt(), 1s, 10s)) << signal.describeReference();

    constexpr milliseconds stoodStill{600};
    const std::string sink = server().mainSinkName();
    ASSERT_TRUE(server().pactl({"suspend-sink", sink, "1"}));
    const auto suspendedAt = Clock::now();
    std::this_thread::sleep_until(suspendedAt + stoodStill); // the output stands still
    ASSERT_TRUE(server().pactl({"suspend-sink", sink, "0"}));
    ASSERT_TRUE(signal.waitForHeard(Clock::now(), 1s, 10s)) << signal.describeReference();

    const auto stopAt = Clock::now();
    EXPECT_FALSE(process.signal(SIGTERM));
    auto exit = process.waitForExit(exitTimeout);
    ASSERT_TRUE(exit) << "still running after SIGTERM";
    EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();
    EXPECT_EQ(process.stderrText(), "") << "a suspended output is no error";

    KeptEvidence evidence;
    evidence.file("recording.caf", out);
    evidence.reader("reference", signal.reference());
    evidence.moment("ready", readyAt());
    evidence.moment("suspended", suspendedAt);
    evidence.moment("stop", stopAt);
    const Samples recorded = expectReadableCaf(out);
    const Alignment found = signal.index().align(recorded);
    ASSERT_TRUE(found.found) << "the signal is not in the file";
    // Whole on either side: nothing lost that the reference heard. What the
    // server itself dropped as it suspended the output (5 ms seen, the
    // reference too) may be silence in the file, in place of the audio.
    const ReferenceComparison judged = signal.judge(recorded);
    std::int64_t ownDropped = 0;
    std::int64_t ownOverwritten = 0;
    for (const auto& d : judged.own) {
        ownDropped += d.dropped;
        ownOverwritten += d.mismatched;
    }
    std::int64_t referenceLoss = 0;
    for (const auto& d : judged.reference.discontinuities)
        referenceLoss += d.dropped + d.mismatched;
    EXPECT_EQ(ownDropped, 0) << judged.describe();
    EXPECT_LE(ownOverwritten, referenceLoss) << judged.describe();
    EXPECT_LE(judged.own.size(), 1u) << judged.describe();
    const auto heard = signal.heardBy(stopAt);
    ASSERT_TRUE(heard);
    const double tailMissingMs = millisecondsOf(*heard - found.playedEnd);
    reportMeasure("tail_missing_ms", tailMissingMs, "ms");
    EXPECT_LT(tailMissingMs, 100.0) << found.describe();

    // Placed on the wall clock: a frame from before the suspension and one
    // from after it lie as far apart in the file as the reference heard
    // them captured.
    const auto before = landmarkNear(signal, recorded, found.recordedStart + testRate / 2, testRate / 100);
    const auto after = landmarkNear(signal, recorded, found.recordedEnd - testRate / 2, -testRate / 100);
    ASSERT_TRUE(before && after) << found.describe();
    const double inFileMs = millisecondsOf(after->recordedFrame - before->recordedFrame);
    const double playedMs = msBetween(before->capturedAt, after->capturedAt);
    reportMeasure("timeline_error_ms", inFileMs - playedMs, "ms");
    EXPECT_LE(std::abs(inFileMs - playedMs), 20.0)
        << "the two frames lie " << inFileMs << " ms apart in the file, captured " << playedMs
        << " ms apart; " << found.describe();
}

} // namespace
} // namespace tambrel::testing
