// What goes wrong around a recording: tambrel killed, the sound server
// killed, the default output switched, no server at all.
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/gtest_support.h"
#include "tests/support/wait.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace tambrel::testing {
namespace {

// A fresh moment for every run, printed so that a failure can be replayed
// with TAMBREL_E2E_SEED.
unsigned testSeed()
{
    // The same seed gives the same delay again. The text is read as decimal, and text without
    // leading digits gives 0.
    if (const char* fixed = std::getenv("TAMBREL_E2E_SEED"))
        return static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
    return std::random_device{}();
}

class FailureTest : public EndToEndTest, public ::testing::WithParamInterface<ServerKind> {
protected:
    std::string out() const { return file("recording.caf"); }
};

// SIGKILL cannot be caught, so the recorder gets no chance to finish its file: the test reads what
// had been written by the time it died.
TEST_P(FailureTest, KilledRecordingStaysReadable)
{
    if (!startServerForExactAudio(GetParam())) return;
    auto playing = PlayingSignal::start(server(), 31, 8s);
    ASSERT_TRUE(playing) << playing.error().description;
    if (!startRecording(out())) return;
    auto& process = recorder();

    const unsigned seed = testSeed();
    std::mt19937 random(seed);
    // Both ends are included, so the kill comes at a varying point from 300 to 1500 ms.
    const auto after = std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1500)(random));
    std::cout << "[  measure ] kill " << after.count() << " ms after READY (TAMBREL_E2E_SEED=" << seed
              << ")\n";
    ASSERT_TRUE((*playing)->waitForHeard(readyAt(), after, 10s)) << (*playing)->describeReference();
    // Taken before the signal goes out, so the audio is judged up to a moment when the recorder
    // had not yet been killed.
    const auto killAt = Clock::now();
    ASSERT_FALSE(process.signal(SIGKILL));
    auto exit = process.waitForExit(exitTimeout);
    // An exit for another reason would mean that the kill itself was not tested.
    ASSERT_TRUE(exit && exit->killedBy(SIGKILL));

    const Samples recorded = expectReadableCaf(out(), FileEnd::cutOff);
    expectExactUpTo(**playing, recorded, killAt, "missing_before_kill_ms", 500.0);
}

// The recorder must outlive its server: it writes one error line, keeps running until SIGTERM, and
// then exits with 0 and a readable file.
TEST_P(FailureTest, ServerDeathIsReportedOnceAndTheFileKeepsItsAudio)
{
    if (!startServerForExactAudio(GetParam())) return;
    auto playing = PlayingSignal::start(server(), 41, 8s);
    ASSERT_TRUE(playing) << playing.error().description;
    if (!startRecording(out())) return;
    auto& process = recorder();
    ASSERT_TRUE((*playing)->waitForHeard(readyAt(), 600ms, 10s)) << (*playing)->describeReference();

    // Serves twice: as the start of the measured reporting delay and as the end of the audio that
    // the file is compared up to.
    const auto deathAt = Clock::now();
    server().kill();
    // Waiting for the newline means that the whole line has arrived before it is examined.
    ASSERT_TRUE(process.waitForStderrText("\n", 5s)) << "no line after the server died";
    // This half second must pass without an exit. It also gives a repeated error line time to
    // appear, which the count below would catch.
    EXPECT_FALSE(process.waitForExit(500ms)) << "the process ended by itself: " << process.stderrText();
    EXPECT_FALSE(process.signal(SIGTERM));
    auto exit = process.waitForExit(exitTimeout);
    ASSERT_TRUE(exit) << "still running after SIGTERM";
    EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();

    auto lines = process.stderrLines();
    ASSERT_EQ(lines.size(), 1u) << process.stderrText();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].text.rfind("ERROR: stream stopped: ", 0), 0u) << lines[0].text;
    // The line must be longer than the prefix, so some reason has to follow it.
    EXPECT_GT(lines[0].text.size(), std::string("ERROR: stream stopped: ").size());
    EXPECT_EQ(process.stdoutText(), "READY\n");
    reportMeasure("error_line_after_death_ms", msBetween(deathAt, lines[0].at), "ms");

    const Samples recorded = expectReadableCaf(out());
    expectExactUpTo(**playing, recorded, deathAt, "missing_before_death_ms", 100.0);
}

// The player moves to the new default output with the user's switch, as on a
// desktop; the recording must move along and carry on with the signal.
TEST_P(FailureTest, SwitchedDefaultOutputIsFollowed)
{
    if (!startServer(GetParam())) return;
    auto added = server().addSink("headphones");
    // A result that holds a value is an error with a description, so false means success here.
    ASSERT_FALSE(added) << added->description;
    auto playing = PlayingSignal::start(server(), 51, 8s);
    ASSERT_TRUE(playing) << playing.error().description;
    // Records the new output directly, which gives a count of its frames that does not depend on
    // the recorder under test.
    auto newOutput = RawRecorder::start(server(), "headphones.monitor");
    ASSERT_TRUE(newOutput) << newOutput.error().description;

    if (!startRecording(out())) return;
    auto& process = recorder();
    ASSERT_TRUE((*playing)->waitForHeard(readyAt(), 700ms, 10s)) << (*playing)->describeReference();
    const auto switchAt = Clock::now();
    auto switched = server().setDefaultSink("headphones");
    ASSERT_FALSE(switched) << switched->description;
    // Otherwise staying on the old output would pass unnoticed.
    const auto moved = [&] { return server().playbackSinks() == std::vector<std::string>{"headphones"}; };
    ASSERT_TRUE(waitFor(moved, 5s)) << "the player did not move to the new output";
    const auto framesAtSwitch = (*newOutput)->framesBy(switchAt);
    // Waits for 700 ms of frames on the new output beyond the switch, which leaves room above the
    // 400 ms demanded of the recording below.
    ASSERT_TRUE((*newOutput)->waitForFrames(framesAtSwitch + testRate * 7 / 10, 10s));
    EXPECT_FALSE(process.signal(SIGTERM));
    auto exit = process.waitForExit(exitTimeout);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();
    EXPECT_EQ(process.stderrText(), "");
    EXPECT_EQ(process.stdoutText(), "READY\n");

    const Samples recorded = expectReadableCaf(out());
    const Alignment alignment = (*playing)->index().align(recorded);
    // The positions used below mean something only if the recording was matched to the played
    // signal.
    ASSERT_TRUE(alignment.found);
    EXPECT_EQ(alignment.strayFrames, 0) << alignment.describe();
    auto heardAtSwitch = (*playing)->heardBy(switchAt);
    ASSERT_TRUE(heardAtSwitch);
    // Both are positions in the played signal, so this is how far past the switch the recording
    // still follows it. At 48000 frames a second, an end at 72000 and a switch at 48000 would give
    // 500 ms.
    const double afterSwitchMs = millisecondsOf(alignment.playedEnd - *heardAtSwitch);
    reportMeasure("recorded_after_switch_ms", afterSwitchMs, "ms");
    // recordedEnd counts frames while the vector holds single samples, hence the factor: with two
    // channels, frame 1000 starts at sample 2000. This remainder only feeds the failure message.
    const Samples afterSignal(recorded.begin() + alignment.recordedEnd * testChannels, recorded.end());
    EXPECT_GT(afterSwitchMs, 400.0) << "the recording did not go on from the new output: "
                                    << alignment.describe() << "; then "
                                    << millisecondsOf(framesOf(afterSignal)) << " ms at peak "
                                    << levelOf(afterSignal).peakDb << " dB";

    // The file's timeline is the wall clock's: what could not be captured
    // across the switch (or was lost as the player moved) is silence.
    std::int64_t missing = 0;
    std::int64_t silence = 0;
    // Mismatched frames count on both sides, as signal lost and as something else in its place.
    // With 480 dropped, 960 inserted and 240 mismatched, missing grows by 720 and silence by 1200.
    for (const auto& d : alignment.discontinuities) {
        missing += d.dropped + d.mismatched;
        silence += d.inserted + d.mismatched;
    }
    reportMeasure("switch_missing_ms", millisecondsOf(missing), "ms");
    reportMeasure("switch_silence_ms", millisecondsOf(silence), "ms");
    // Only the missing signal has a limit; the silence is just reported.
    EXPECT_LT(millisecondsOf(missing), 500.0) << alignment.describe();
    std::cout << alignment.describe() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Servers, FailureTest,
                         ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire), ServerKindName());

// Where the server should be, nothing answers.
struct Unreachable {
    // Also becomes part of the test's name, so it must be unique and hold only characters that
    // GoogleTest accepts there.
    const char* name;
    bool staleSocket; // a killed server left its socket behind
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const Unreachable& c, std::ostream* out)
{
    *out << c.name;
}

class NoServerTest : public EndToEndTest, public ::testing::WithParamInterface<Unreachable> {};

// Both cases must end the same way: exit code 2 within 5 s, one error line, no READY and no output
// folder.
TEST_P(NoServerTest, FailsAtOnceWithOneLine)
{
    std::map<std::string, std::string> environment;
    if (GetParam().staleSocket) {
        if (!startServer(ServerKind::pulseaudio)) return;
        server().kill();
        environment = server().environment();
    } else {
        std::filesystem::create_directories(dir() / "run");
        // Without this the PulseAudio client library may start a server of its own, and the case
        // would no longer be one without a server.
        std::ofstream(dir() / "client.conf") << "autospawn = no\n";
        // Each path lies in the test's folder, so a sound server already running for the user is
        // not found. Only "run" was created, so the socket path below it does not exist.
        environment = {{"XDG_RUNTIME_DIR", (dir() / "run").string()},
                       {"PULSE_SERVER", "unix:" + (dir() / "run" / "pulse" / "native").string()},
                       {"PULSE_CLIENTCONFIG", (dir() / "client.conf").string()}};
    }
    // The test never creates "never" itself, so the last check can tell whether the recorder did.
    const auto out = dir() / "never" / "recording.caf";
    // Spawned without waiting for READY, which must not come here.
    if (!spawnRecorder(environment, {"--out", out.string()})) return;
    auto& process = recorder();
    auto exit = process.waitForExit(5s);
    ASSERT_TRUE(exit) << "still running with no server";
    EXPECT_TRUE(exit->exitedWith(2)) << exit->describe();
    reportMeasure("exit_after_spawn_ms", msBetween(process.spawnedAt(), exit->at), "ms");
    auto lines = process.stderrLines();
    ASSERT_EQ(lines.size(), 1u) << process.stderrText();
    EXPECT_EQ(lines[0].text.rfind("ERROR: ", 0), 0u) << lines[0].text;
    EXPECT_GT(lines[0].text.size(), std::string("ERROR: ").size());
    std::cout << "[  measure ] line: " << lines[0].text << "\n";
    EXPECT_EQ(process.stdoutText(), "");
    EXPECT_FALSE(std::filesystem::exists(out.parent_path())) << "a failed start made the output folder";
}

INSTANTIATE_TEST_SUITE_P(Cases, NoServerTest,
                         ::testing::Values(Unreachable{.name = "missingSocket", .staleSocket = false},
                                           Unreachable{.name = "staleSocket", .staleSocket = true}),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace tambrel::testing
