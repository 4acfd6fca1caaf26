// The harness checks itself: both server kinds start, carry a signal bit for
// bit, switch devices, and leave nothing running; the aligner counts faults.
#include "tests/support/child_process.h"
#include "tests/support/gtest_support.h"
#include "tests/support/reference_comparison.h"
#include "tests/support/sound_server.h"
#include "tests/support/test_signal.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace tambrel::testing {
namespace {

using namespace std::chrono_literals;

class HarnessTest : public ::testing::TestWithParam<ServerKind> {};

TEST_P(HarnessTest, PlayedSignalComesBackBitExact)
{
    TAMBREL_START_SOUND_SERVER(server, GetParam());
    EXPECT_EQ(server->defaultSinkName(), server->mainSinkName());
    EXPECT_EQ(server->environment().at("XDG_RUNTIME_DIR").rfind(server->folder().string(), 0), 0u);

    // The harness must carry the signal bit for bit, and a private PipeWire
    // without realtime scheduling misses graph cycles at the small quantum a
    // 20 ms player sets (every reader then gets that cycle as silence): the
    // graph runs at a quantum this machine sustains, and a second reader on
    // the same monitor tells a cycle the server still misses on a busy
    // machine from a fault of the reader's.
    if (GetParam() == ServerKind::pipewire) {
        ASSERT_FALSE(server->forceQuantum(largestCycleFrames));
    }
    auto recorder = RawRecorder::start(*server);
    ASSERT_TRUE(recorder) << recorder.error().description;
    auto second = RawRecorder::start(*server);
    ASSERT_TRUE(second) << second.error().description;
    ASSERT_TRUE((*recorder)->waitForFrames(testRate / 10, 5s)) << (*recorder)->process().stderrText();
    ASSERT_TRUE((*second)->waitForFrames(testRate / 10, 5s)) << (*second)->process().stderrText();

    const Samples played = makeTestSignal(7, testRate);
    const SignalIndex index(played);
    auto player = Player::start(*server, played);
    ASSERT_TRUE(player) << player.error().description;
    auto ended = (*player)->waitForEnd(10s);
    ASSERT_FALSE(ended) << ended->description;

    const auto heardAll = [&](RawRecorder& reader) {
        return index.align(reader.samples()).playedEnd >= index.frames();
    };
    waitFor([&] { return heardAll(**recorder) && heardAll(**second); }, 5s);
    (*recorder)->stop();
    (*second)->stop();
    const ReferenceComparison heard =
        compareWithReference(index, (*recorder)->samples(), (*second)->samples());
    EXPECT_TRUE(heard.exactButForTheServer()) << heard.describe();
    EXPECT_EQ(heard.ownLossAtStart, 0) << heard.describe();
    EXPECT_EQ(heard.ownLossAtEnd, 0) << heard.describe();
}

TEST_P(HarnessTest, DevicesChangeAsAsked)
{
    TAMBREL_START_SOUND_SERVER(server, GetParam());
    auto mic = server->addMicrophone("desk_mic");
    ASSERT_FALSE(mic) << mic->description;
    EXPECT_EQ(server->defaultSourceName(), "desk_mic");
    EXPECT_EQ(server->defaultSinkName(), server->mainSinkName());

    auto added = server->addSink("headphones");
    ASSERT_FALSE(added) << added->description;
    auto switched = server->setDefaultSink("headphones");
    ASSERT_FALSE(switched) << switched->description;
    auto removed = server->removeSink("headphones");
    ASSERT_FALSE(removed) << removed->description;
    EXPECT_NE(server->defaultSinkName(), "headphones");
}

TEST_P(HarnessTest, TeardownLeavesNoProcessBehind)
{
    std::vector<ServerProcess> processes;
    {
        TAMBREL_START_SOUND_SERVER(server, GetParam());
        processes = server->processes();
        ASSERT_FALSE(processes.empty());
        EXPECT_TRUE(server->alive());
        server->kill();
        EXPECT_FALSE(server->alive());
    }
    for (const auto& process : processes)
        EXPECT_FALSE(process.running()) << process.name << " " << process.pid;
}

// A killed server comes back on the same sockets, with its output or with only
// a microphone, and the teardown still stops everything it ever started.
TEST_P(HarnessTest, KilledServerRestartsOnTheSameSockets)
{
    std::vector<ServerProcess> processes;
    {
        TAMBREL_START_SOUND_SERVER(server, GetParam());
        const auto environment = server->environment();
        processes = server->processes();

        server->kill();
        auto bare = server->restart(Comeback::microphoneOnly);
        ASSERT_FALSE(bare) << bare->description;
        EXPECT_TRUE(server->alive());
        EXPECT_EQ(server->environment(), environment);
        auto sinks = server->pactl({"list", "short", "sinks"});
        ASSERT_TRUE(sinks) << sinks.error().description;
        // pipewire-pulse stands a dummy output in ("auto_null") when there is none.
        EXPECT_EQ(sinks->find(server->mainSinkName()), std::string::npos) << *sinks;
        EXPECT_EQ(server->defaultSourceName(), "tambrel_mic");
        auto output = server->addSink(server->mainSinkName());
        ASSERT_FALSE(output) << output->description;
        auto madeDefault = server->setDefaultSink(server->mainSinkName());
        ASSERT_FALSE(madeDefault) << madeDefault->description;
        auto heard = RawRecorder::start(*server);
        ASSERT_TRUE(heard) << heard.error().description;
        EXPECT_TRUE((*heard)->waitForFrames(testRate / 10, 5s)) << (*heard)->process().stderrText();
        (*heard)->stop();

        server->kill();
        auto back = server->restart();
        ASSERT_FALSE(back) << back->description;
        EXPECT_EQ(server->defaultSinkName(), server->mainSinkName());
        for (const auto& process : server->processes())
            processes.push_back(process);
    }
    for (const auto& process : processes)
        EXPECT_FALSE(process.running()) << process.name << " " << process.pid;
}

TEST_P(HarnessTest, ServerEndsWithItsOwner)
{
    auto dir = TempDir::create("/tmp/tambrel-snd-");
    ASSERT_TRUE(dir);
    // The owner is a shell that goes away without stopping anything.
    auto owner =
        runCommand(commandLine({"sh", "-c",
                                std::string(TAMBREL_SOUND_SERVER_SCRIPT) + " start " + nameOf(GetParam()) +
                                    " " + dir->path().string() + " $$ >/dev/null"}));
    ASSERT_TRUE(owner && owner->ok()) << (owner ? owner->err : owner.error().description);
    std::vector<ServerProcess> processes;
    std::ifstream pids(dir->path() / "pids");
    for (ServerProcess p; pids >> p.name >> p.pid >> p.startTime;)
        processes.push_back(p);
    ASSERT_FALSE(processes.empty());
    const auto anyRunning = [&] {
        return std::any_of(processes.begin(), processes.end(), [](const auto& p) { return p.running(); });
    };
    EXPECT_TRUE(waitFor([&] { return !anyRunning(); }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Servers, HarnessTest,
                         ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire), ServerKindName());

TEST(ChildProcessTest, CapturesOutputStatusAndSignals)
{
    // The error line goes first: the stop follows READY at once, and a shell
    // stopped before its next line would never write it.
    auto child = ChildProcess::spawn(commandLine({"sh", "-c", "echo oops >&2; echo READY; exec sleep 30"}));
    ASSERT_TRUE(child) << child.error().description;
    auto ready = (*child)->waitForStdoutLine("READY", 5s);
    ASSERT_TRUE(ready);
    EXPECT_GE(*ready, (*child)->spawnedAt());
    EXPECT_FALSE((*child)->signal(SIGTERM));
    auto exit = (*child)->waitForExit(5s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->killedBy(SIGTERM)) << exit->describe();
    EXPECT_EQ((*child)->stderrText(), "oops\n");

    auto done = runCommand(commandLine({"sh", "-c", "exit 3"}));
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->exit.exitedWith(3));
}

// How a recording is damaged, and what the aligner must count.
struct Damage {
    const char* name;
    std::int64_t at;      // recorded frame where it happens
    std::int64_t drop;    // played frames removed there
    std::int64_t silence; // frames of silence inserted there
    std::int64_t corrupt; // frames overwritten there
    std::int64_t expectDropped, expectInserted, expectMismatched;
};

void PrintTo(const Damage& damage, std::ostream* out)
{
    *out << damage.name;
}

class AlignmentTest : public ::testing::TestWithParam<Damage> {};

TEST_P(AlignmentTest, CountsWhatWasLost)
{
    const Damage d = GetParam();
    const Samples played = makeTestSignal(3, 20000);
    const SignalIndex index(played);
    const std::int64_t lead = 1000; // silence before the signal, as a recorder sees it

    Samples recorded(static_cast<std::size_t>(lead * 2), 0);
    recorded.insert(recorded.end(), played.begin(), played.begin() + d.at * 2);
    recorded.insert(recorded.end(), static_cast<std::size_t>(d.silence * 2), 0);
    auto resume = played.begin() + (d.at + d.drop) * 2;
    recorded.insert(recorded.end(), resume, played.end());
    for (std::int64_t i = 0; i < d.corrupt * 2; ++i)
        recorded[static_cast<std::size_t>((lead + d.at) * 2 + i)] ^= 0x55;
    recorded.insert(recorded.end(), 500 * 2, 0);

    const Alignment a = index.align(recorded);
    ASSERT_TRUE(a.found);
    EXPECT_EQ(a.recordedStart, lead);
    EXPECT_EQ(a.playedStart, 0);
    EXPECT_EQ(a.playedEnd, index.frames());
    EXPECT_EQ(a.droppedFrames, d.expectDropped) << a.describe();
    EXPECT_EQ(a.insertedFrames, d.expectInserted) << a.describe();
    EXPECT_EQ(a.mismatchedFrames, d.expectMismatched) << a.describe();
    EXPECT_EQ(a.strayFrames, 0);
    EXPECT_EQ(a.exact(), d.expectDropped + d.expectInserted + d.expectMismatched == 0);
    // Either side of the damage, a played frame is found where the recording holds it.
    const std::int64_t before = d.at / 2;
    const std::int64_t after = d.at + d.drop + 100;
    EXPECT_EQ(a.recordedFrameOf(before), lead + before);
    EXPECT_EQ(a.playedFrameOf(lead + before), before);
    EXPECT_EQ(a.recordedFrameOf(after), lead + d.at + d.silence + 100) << a.describe();
    EXPECT_EQ(a.playedFrameOf(lead + d.at + d.silence + 100), after) << a.describe();
    EXPECT_EQ(a.recordedFrameOf(-1), std::nullopt);
    EXPECT_EQ(a.playedFrameOf(lead - 1), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, AlignmentTest,
                         ::testing::Values(Damage{.name = "intact",
                                                  .at = 5000,
                                                  .drop = 0,
                                                  .silence = 0,
                                                  .corrupt = 0,
                                                  .expectDropped = 0,
                                                  .expectInserted = 0,
                                                  .expectMismatched = 0},
                                           Damage{.name = "dropped",
                                                  .at = 5000,
                                                  .drop = 480,
                                                  .silence = 0,
                                                  .corrupt = 0,
                                                  .expectDropped = 480,
                                                  .expectInserted = 0,
                                                  .expectMismatched = 0},
                                           Damage{.name = "inserted",
                                                  .at = 5000,
                                                  .drop = 0,
                                                  .silence = 480,
                                                  .corrupt = 0,
                                                  .expectDropped = 0,
                                                  .expectInserted = 480,
                                                  .expectMismatched = 0},
                                           Damage{.name = "gapFilled",
                                                  .at = 5000,
                                                  .drop = 480,
                                                  .silence = 480,
                                                  .corrupt = 0,
                                                  .expectDropped = 0,
                                                  .expectInserted = 0,
                                                  .expectMismatched = 480},
                                           Damage{.name = "oneBadFrame",
                                                  .at = 7777,
                                                  .drop = 0,
                                                  .silence = 0,
                                                  .corrupt = 1,
                                                  .expectDropped = 0,
                                                  .expectInserted = 0,
                                                  .expectMismatched = 1},
                                           Damage{.name = "shortDrop",
                                                  .at = 123,
                                                  .drop = 3,
                                                  .silence = 0,
                                                  .corrupt = 0,
                                                  .expectDropped = 3,
                                                  .expectInserted = 0,
                                                  .expectMismatched = 0}),
                         [](const auto& param) { return std::string(param.param.name); });

// A start with one channel only is the server linking a stream's ports one at
// a time, up to a cycle; anything else before the signal stays stray.
TEST(AlignmentTest, StartWithOneChannelIsHalfLinkedOnlyUpToACycle)
{
    struct Case {
        const char* name;
        std::int64_t lead;
        int keptChannel;   // which channel the lead holds; the other is silence
        bool otherIsNoise; // the other channel holds something, not silence
        bool switchesSide; // the kept channel changes halfway through the lead
        std::int64_t expectHalfLinked, expectStray;
    };
    const Case cases[] = {
        {"leftOnlyOneCycle", 1024, 0, false, false, 1024, 0},
        {"rightOnlyHalfCycle", 512, 1, false, false, 512, 0},
        {"longerThanACycle", 1536, 0, false, false, 0, 1536},
        {"otherChannelNotSilent", 512, 0, true, false, 0, 512},
        {"sideChanges", 512, 0, false, true, 256, 256},
    };
    const Samples played = makeTestSignal(9, 8000);
    const SignalIndex index(played);
    const std::int64_t from = 3000; // the played frame the lead starts at
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Samples recorded(played.begin() + from * 2, played.end());
        for (std::int64_t i = 0; i < c.lead; ++i) {
            const bool secondHalf = i >= c.lead / 2;
            const int kept = c.switchesSide && !secondHalf ? 1 - c.keptChannel : c.keptChannel;
            recorded[static_cast<std::size_t>(i * 2 + 1 - kept)] =
                c.otherIsNoise ? std::int16_t{77} : std::int16_t{0};
        }
        const Alignment a = index.align(recorded);
        ASSERT_TRUE(a.found);
        EXPECT_EQ(a.recordedStart, c.lead);
        EXPECT_EQ(a.playedStart, from + c.lead);
        EXPECT_EQ(a.halfLinkedFrames, c.expectHalfLinked) << a.describe();
        EXPECT_EQ(a.strayFrames, c.expectStray) << a.describe();
        EXPECT_FALSE(a.exact());
    }
}

} // namespace
} // namespace tambrel::testing
