// The sound server restarts under a recording: killed, then started again on
// the same sockets. The recording goes on into the same file, with the
// outage as silence of its length at its place, as long as a server with an
// output answers within 10 s; past that, one "stream stopped" line and
// nothing more.
//
// Each stretch of the recording is judged against a reference recorder of its
// own, started on the server of the moment (the old one dies with its
// server), and placed on the wall clock by when that reference heard it.
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/gtest_support.h"
#include "tests/support/kept_evidence.h"
#include "tests/support/wait.h"

#include <signal.h>

#include <cmath>
#include <thread>

namespace tambrel::testing {
namespace {

using std::chrono::milliseconds;

// How long a recording keeps reconnecting before it says the stream stopped.
constexpr auto reconnectWindow = 10s;

struct RestartCase {
    const char* name;
    // How long the server stays down at each restart, in order.
    std::vector<milliseconds> outages{};
    Comeback comeback = Comeback::output;
    // With only a microphone: the output appears this long after the restart.
    milliseconds outputAfter{0};
    // SIGTERM this long into the first outage, the server still down.
    std::optional<milliseconds> stopDuringOutage{};
    // The server is killed right after SIGTERM, while the stop drains.
    bool killDuringStop = false;
};

void PrintTo(const RestartCase& c, std::ostream* out)
{
    *out << c.name;
}

// One stretch of signal, played on the server of the moment.
struct Stretch {
    std::unique_ptr<PlayingSignal> playing;
    std::optional<Clock::time_point> killedAt; // its server was killed then
};

class RestartTest : public EndToEndTest,
                    public ::testing::WithParamInterface<std::tuple<ServerKind, RestartCase>> {
protected:
    std::string out() const { return file("recording.caf"); }
    const RestartCase& scenario() const { return std::get<1>(GetParam()); }

    // A new signal on the server, heard by a new reference; `heard` of it
    // reaches the reference before this returns.
    Stretch play(std::uint64_t seed, milliseconds heard)
    {
        auto playing = PlayingSignal::start(server(), seed, 30s);
        EXPECT_TRUE(playing) << playing.error().description;
        if (!playing) return {};
        EXPECT_TRUE((*playing)->waitForHeard(Clock::now(), heard, 10s)) << (*playing)->describeReference();
        return Stretch{std::move(*playing), std::nullopt};
    }

    // The recorder's stream on the server again, as the server lists it.
    bool recorderListed() const
    {
        auto outputs = server().pactl({"list", "source-outputs"});
        return outputs && outputs->find("application.name = \"Tambrel\"") != std::string::npos;
    }

    // Kills the server, keeps it down for `outage`, starts it again and
    // reports how soon the recorder's stream is back on it.
    void restartAfter(Stretch& stretch, milliseconds outage)
    {
        stretch.killedAt = Clock::now();
        server().kill();
        std::this_thread::sleep_until(*stretch.killedAt + outage); // the outage itself
        auto restarted = server().restart(scenario().comeback);
        ASSERT_FALSE(restarted) << restarted->description;
        const auto restartedAt = Clock::now();
        if (scenario().comeback == Comeback::microphoneOnly) {
            std::this_thread::sleep_until(restartedAt + scenario().outputAfter); // the time without an output
            auto added = server().addSink(server().mainSinkName());
            ASSERT_FALSE(added) << added->description;
            auto madeDefault = server().setDefaultSink(server().mainSinkName());
            ASSERT_FALSE(madeDefault) << madeDefault->description;
        }
        // Polled rather than waited for in the signal: what the recorder
        // misses of the next signal is measured, not required to be nothing.
        ASSERT_TRUE(waitFor([&] { return recorderListed(); }, reconnectWindow, 10ms))
            << "the recorder did not come back; stderr: " << recorder().stderrText();
        reportMeasure("reconnect_after_restart_ms", msBetween(restartedAt, Clock::now()), "ms");
    }
};

// The stretches in the file, each cut from the end of the one before to the
// start of the one after, so that what lies between is judged as silence.
std::vector<Samples> cutIntoStretches(const Samples& recorded, const std::vector<Stretch>& stretches,
                                      std::vector<Alignment>& found)
{
    found.clear();
    for (const auto& stretch : stretches)
        found.push_back(stretch.playing->index().align(recorded));
    std::vector<Samples> cuts;
    for (std::size_t k = 0; k < stretches.size(); ++k) {
        // A stretch the file lacks bounds nothing (the test fails on it).
        std::int64_t from = 0;
        for (std::size_t before = 0; before < k; ++before)
            if (found[before].found) from = found[before].recordedEnd;
        std::int64_t to = framesOf(recorded);
        for (std::size_t after = stretches.size(); after-- > k + 1;)
            if (found[after].found) to = found[after].recordedStart;
        to = std::max(to, from);
        cuts.emplace_back(recorded.begin() + from * testChannels, recorded.begin() + to * testChannels);
    }
    return cuts;
}

TEST_P(RestartTest, RecordingGoesOnIntoTheSameFile)
{
    const RestartCase& c = scenario();
    if (!startServerForExactAudio(std::get<0>(GetParam()))) return;
    std::vector<Stretch> stretches;
    auto first = PlayingSignal::start(server(), 61, 30s);
    ASSERT_TRUE(first) << first.error().description;
    if (!startRecording(out())) return;
    ASSERT_TRUE((*first)->waitForHeard(readyAt(), 1s, 10s)) << (*first)->describeReference();
    stretches.push_back(Stretch{std::move(*first), std::nullopt});
    auto& process = recorder();

    std::optional<Clock::time_point> stopAt;
    if (c.stopDuringOutage) {
        stretches.back().killedAt = Clock::now();
        server().kill();
        std::this_thread::sleep_until(*stretches.back().killedAt + *c.stopDuringOutage); // into the outage
        stopAt = Clock::now();
        EXPECT_FALSE(process.signal(SIGTERM));
    } else {
        for (std::size_t k = 0; k < c.outages.size(); ++k) {
            restartAfter(stretches.back(), c.outages[k]);
            if (HasFatalFailure()) return;
            stretches.push_back(play(62 + k, k + 1 == c.outages.size() ? 1500ms : 1000ms));
            if (HasFailure()) return;
        }
        stopAt = Clock::now();
        EXPECT_FALSE(process.signal(SIGTERM));
        if (c.killDuringStop) {
            stretches.back().killedAt = Clock::now();
            server().kill();
        }
    }

    auto exit = process.waitForExit(exitTimeout);
    ASSERT_TRUE(exit) << "still running after SIGTERM";
    EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();
    const double stopMs = msBetween(*stopAt, exit->at);
    reportMeasure("stop_ms", stopMs, "ms");
    // The watchdog would end it at 5000 ms; the stop itself takes tens of
    // milliseconds, up to a second in a sanitizer build on a busy machine.
    EXPECT_LT(stopMs, 2500.0);
    EXPECT_EQ(process.stderrText(), "");
    EXPECT_EQ(process.stdoutText(), "READY\n");

    KeptEvidence evidence;
    evidence.file("recording.caf", out());
    evidence.moment("ready", readyAt());
    evidence.moment("stop", *stopAt);
    for (std::size_t k = 0; k < stretches.size(); ++k) {
        evidence.reader("reference-" + std::to_string(k), stretches[k].playing->reference());
        if (stretches[k].killedAt) evidence.moment("killed-" + std::to_string(k), *stretches[k].killedAt);
    }
    const Samples recorded = expectReadableCaf(out());
    std::vector<Alignment> found;
    std::vector<Samples> cuts = cutIntoStretches(recorded, stretches, found);
    std::optional<PlayingSignal::Landmark> origin;
    for (std::size_t k = 0; k < stretches.size(); ++k) {
        SCOPED_TRACE("stretch " + std::to_string(k));
        Stretch& stretch = stretches[k];
        ASSERT_TRUE(found[k].found) << "the file lacks stretch " << k << "; "
                                    << stretch.playing->describeReference();
        // The audio up to the death (or the stop) is there, exact but for the
        // server's own faults, and silence is all that lies around it.
        const auto end = stretch.killedAt.value_or(*stopAt);
        expectExactUpTo(*stretch.playing, cuts[k], end,
                        k + 1 == stretches.size() ? "tail_missing_ms" : "missing_before_death_ms", 100.0);
        if (k > 0) {
            const ReferenceComparison judged = stretch.playing->judge(cuts[k]);
            reportMeasure("missed_after_restart_ms", millisecondsOf(judged.ownLossAtStart), "ms");
        }
        // Placed on the wall clock: the file's distance between two stretches
        // is the time between them.
        const auto landmark = stretch.playing->landmarkIn(recorded, found[k]);
        ASSERT_TRUE(landmark) << "no landmark in stretch " << k << ": " << found[k].describe();
        if (!origin) {
            origin = landmark;
            continue;
        }
        const double inFileMs = millisecondsOf(landmark->recordedFrame - origin->recordedFrame);
        const double playedMs = msBetween(origin->capturedAt, landmark->capturedAt);
        reportMeasure("timeline_error_ms", inFileMs - playedMs, "ms");
        EXPECT_LE(std::abs(inFileMs - playedMs), 20.0)
            << "stretch " << k << " lies " << inFileMs << " ms after the first in the file, played "
            << playedMs << " ms after it";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartTest,
    ::testing::Combine(
        ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
        ::testing::Values(RestartCase{.name = "after1s", .outages = {1s}},
                          RestartCase{.name = "after5s", .outages = {5s}},
                          RestartCase{.name = "microphoneThenOutput",
                                      .outages = {1s},
                                      .comeback = Comeback::microphoneOnly,
                                      .outputAfter = 2s},
                          RestartCase{.name = "stopDuringOutage", .outages = {}, .stopDuringOutage = 1s},
                          RestartCase{.name = "killedDuringStop", .outages = {1s}, .killDuringStop = true},
                          RestartCase{.name = "fiveRestarts", .outages = {500ms, 1s, 1500ms, 2s, 800ms}})),
    [](const auto& param) { return nameOf(std::get<0>(param.param)) + "_" + std::get<1>(param.param).name; });

// Gone for longer than the window: the line at its end, and the recording does
// not come back when the server does; the stop still finishes the file.
class GoneTest : public EndToEndTest, public ::testing::WithParamInterface<ServerKind> {};

TEST_P(GoneTest, LineAtTheWindowsEndAndNoComeback)
{
    if (!startServerForExactAudio(GetParam())) return;
    auto playing = PlayingSignal::start(server(), 71, 30s);
    ASSERT_TRUE(playing) << playing.error().description;
    const auto out = file("recording.caf");
    if (!startRecording(out)) return;
    auto& process = recorder();
    ASSERT_TRUE((*playing)->waitForHeard(readyAt(), 1s, 10s)) << (*playing)->describeReference();

    const auto killedAt = Clock::now();
    server().kill();
    ASSERT_TRUE(process.waitForStderrText("\n", reconnectWindow + 2s)) << "no line after the server died";
    auto lines = process.stderrLines();
    ASSERT_EQ(lines.size(), 1u) << process.stderrText();
    EXPECT_EQ(lines[0].text.rfind("ERROR: stream stopped: The sound server went away", 0), 0u)
        << lines[0].text;
    const double lineMs = msBetween(killedAt, lines[0].at);
    reportMeasure("line_after_death_ms", lineMs, "ms");
    EXPECT_NEAR(lineMs, 10000.0, 500.0);

    // Back at 12 s: hosts have acted on the line, so nothing more is recorded.
    std::this_thread::sleep_until(killedAt + 12s); // the rest of the outage
    auto restarted = server().restart();
    ASSERT_FALSE(restarted) << restarted->description;
    auto later = PlayingSignal::start(server(), 72, 30s);
    ASSERT_TRUE(later) << later.error().description;
    ASSERT_TRUE((*later)->waitForHeard(Clock::now(), 1s, 10s)) << (*later)->describeReference();
    EXPECT_FALSE(process.waitForExit(0ms)) << "the process ended by itself";

    const auto stopAt = Clock::now();
    EXPECT_FALSE(process.signal(SIGTERM));
    auto exit = process.waitForExit(exitTimeout);
    ASSERT_TRUE(exit) << "still running after SIGTERM";
    EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();
    reportMeasure("stop_ms", msBetween(stopAt, exit->at), "ms");
    EXPECT_EQ(process.stderrLines().size(), 1u) << process.stderrText();

    const Samples recorded = expectReadableCaf(out);
    expectExactUpTo(**playing, recorded, killedAt, "missing_before_death_ms", 100.0);
    EXPECT_FALSE((*later)->index().align(recorded).found) << "the recording came back after the line";
}

INSTANTIATE_TEST_SUITE_P(Servers, GoneTest, ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                         ServerKindName());

} // namespace
} // namespace tambrel::testing
