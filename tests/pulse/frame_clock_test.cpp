// Time stamps counted in frames, and the loss decision, replayed from what the
// servers really reported (tests/pulse/timing_sequences, each lined up against
// the signal that played): quantum changes, a low-latency client, bursty
// deliveries and stalls the server buffered insert nothing; a real overrun,
// and what the server skipped at a move, become exactly the missing length,
// where it is missing. Clock drift over an hour inserts nothing.
#include "platform/pulse/frame_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tambrel {
namespace {

constexpr std::int32_t rate = 48000;
constexpr std::int64_t frameBytes = 4;
constexpr std::int64_t msNs = 1'000'000;

struct Event {
    char kind = 0; // R delivery, T timing report, M move, B buffer attributes
    std::int64_t at = 0;
    std::int64_t frames = 0;
    bool hole = false;
    std::int64_t writeIndex = 0, readIndex = 0, sourceUs = 0, sinkUs = 0;
    std::int64_t maxlength = 0;
};

std::vector<Event> readSequence(const std::string& name)
{
    std::ifstream in(std::string(TAMBREL_TIMING_SEQUENCES) + "/" + name + ".txt");
    EXPECT_TRUE(in) << "no sequence " << name;
    std::vector<Event> events;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Event event;
        fields >> event.kind >> event.at;
        if (event.kind == 'R') {
            int hole = 0;
            fields >> event.frames >> hole;
            event.hole = hole != 0;
        } else if (event.kind == 'T') {
            std::int64_t transport = 0, reported = 0;
            fields >> event.writeIndex >> event.readIndex >> event.sourceUs >> event.sinkUs >> transport >>
                reported;
        } else if (event.kind == 'B') {
            fields >> event.maxlength;
        }
        events.push_back(event);
    }
    return events;
}

// Where the stamps left the count: at which received frame, by how much.
struct Jump {
    std::int64_t receivedFrame;
    std::int64_t frames;
};

struct Replay {
    std::vector<Jump> jumps;
    std::int64_t received = 0;
    std::int64_t detectedLost = 0;
};

// Feeds a recorded sequence to a clock the way the stream does: audio after a
// pause of 100 ms or more waits for the next report, and while the clock
// awaits a skip, for the one after. The reports are shifted by the audio held
// back, as the server would have reported it had it not yet been read.
Replay replay(const std::vector<Event>& events, bool pulseAudio)
{
    FrameClock clock(rate);
    clock.measureMovesPastBlocksInFlight(pulseAudio);
    Replay result;
    std::deque<Event> held;
    bool holding = false;
    int skipWaits = 0;
    std::int64_t lastArrival = -1;
    std::int64_t capacity = 0;
    std::int64_t expected = -1;
    const auto deliver = [&](const Event& event) {
        if (event.hole) {
            clock.skip(event.frames);
            expected = -1;
        } else {
            const std::int64_t start = clock.stamp(event.at, event.frames);
            if (expected >= 0 && start != expected)
                result.jumps.push_back({result.received, start - expected});
            expected = start + event.frames;
        }
        result.received += event.frames;
    };
    for (const Event& event : events) {
        switch (event.kind) {
        case 'B':
            capacity = event.maxlength / frameBytes;
            break;
        case 'M':
            clock.rebase();
            break;
        case 'R':
            if (!holding && lastArrival >= 0 && event.at - lastArrival >= 100 * msNs && clock.anchored())
                holding = true;
            lastArrival = event.at;
            if (holding)
                held.push_back(event);
            else
                deliver(event);
            break;
        case 'T': {
            std::int64_t heldFrames = 0;
            for (const Event& e : held)
                heldFrames += e.frames;
            FrameClock::Report report;
            report.nowNanoseconds = event.at;
            report.readIndex = event.readIndex / frameBytes - heldFrames;
            report.writeIndex = event.writeIndex / frameBytes;
            report.queuedHere = heldFrames;
            // As the stream computes it: held here, on the server, and the devices.
            report.latency = (event.writeIndex - event.readIndex) / frameBytes + heldFrames +
                             (event.sourceUs - event.sinkUs) * rate / 1'000'000;
            report.renderedAhead = event.sinkUs * rate / 1'000'000;
            report.capacity = capacity;
            clock.report(report);
            if (!holding) break;
            if (clock.awaitingSkip() && skipWaits < 3) {
                ++skipWaits;
                break;
            }
            skipWaits = 0;
            holding = false;
            for (const Event& e : held)
                deliver(e);
            held.clear();
            break;
        }
        default:
            break;
        }
    }
    for (const Event& e : held)
        deliver(e);
    result.detectedLost = clock.framesDetectedLost();
    return result;
}

struct Sequence {
    const char* name;
    std::int64_t lostFrames; // what lining up the audio found missing
    std::int64_t lostAt;     // received frame the gap follows; -1 none
};

class RecordedSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(RecordedSequence, InsertsExactlyWhatTheServerLostWhereItLostIt)
{
    const Sequence& s = GetParam();
    const Replay result = replay(readSequence(s.name), std::string(s.name).starts_with("pulseaudio"));
    ASSERT_GT(result.received, rate) << "the sequence holds under a second of audio";
    if (s.lostFrames == 0) {
        EXPECT_EQ(result.detectedLost, 0);
        EXPECT_TRUE(result.jumps.empty())
            << "first jump of " << result.jumps.front().frames << " frames at received frame "
            << result.jumps.front().receivedFrame;
        return;
    }
    // Within 10 ms of the missing length, all of it in one place, within 20 ms
    // of where the audio is missing.
    EXPECT_NEAR(static_cast<double>(result.detectedLost), static_cast<double>(s.lostFrames), 480.0);
    ASSERT_EQ(result.jumps.size(), 1u);
    EXPECT_EQ(result.jumps.front().frames, result.detectedLost);
    EXPECT_NEAR(static_cast<double>(result.jumps.front().receivedFrame), static_cast<double>(s.lostAt),
                960.0);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RecordedSequence,
    ::testing::Values(
        Sequence{.name = "pipewire_quantum_4096_and_back_then_stall_3s", .lostFrames = 0, .lostAt = -1},
        Sequence{.name = "pipewire_quantum_2048_and_back_256_and_back", .lostFrames = 0, .lostAt = -1},
        Sequence{.name = "pipewire_overrun", .lostFrames = 85312, .lostAt = 103680},
        // Two switches to outputs of other formats: the graph re-linked, no loss.
        Sequence{.name = "pipewire_other_formats", .lostFrames = 0, .lostAt = -1},
        Sequence{.name = "pulseaudio_low_latency_client_then_stall_3s", .lostFrames = 0, .lostAt = -1},
        Sequence{.name = "pulseaudio_large_fragments", .lostFrames = 0, .lostAt = -1},
        // The server skips 30 ms at the unplug: a move's re-timing, not filled.
        Sequence{.name = "pulseaudio_switch_and_unplug", .lostFrames = 0, .lostAt = -1},
        Sequence{.name = "pulseaudio_overrun", .lostFrames = 63986, .lostAt = 128506},
        Sequence{.name = "pulseaudio_desktop_switch", .lostFrames = 90253, .lostAt = 92333},
        // The output unloaded: the old output's last block arrives
        // just after the move, then what the new one rendered ahead is lost.
        Sequence{.name = "pulseaudio_desktop_remove", .lostFrames = 90650, .lostAt = 99719},
        // The same, recorded from the signal's first frame: the
        // last report before the move read a block in flight high.
        Sequence{.name = "pulseaudio_desktop_remove_prompt_start", .lostFrames = 90377, .lostAt = 105351}),
    [](const ::testing::TestParamInfo<Sequence>& param) { return std::string(param.param.name); });

// An hour of steady audio on a device clock 200 ppm off the monotonic one
// either way, with jittery arrivals and the latency the reports give: the
// stamps never leave the count.
class DriftingDevice : public ::testing::TestWithParam<double> {};

TEST_P(DriftingDevice, InsertsNothingOverAnHour)
{
    const double ppm = GetParam();
    FrameClock clock(rate);
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int64_t> jitter(0, 4 * msNs);
    constexpr std::int64_t chunk = 960;
    const std::int64_t origin = 5'000'000'000'000;
    std::int64_t expected = -1;
    std::int64_t received = 0;
    const auto deviceNs = [&](std::int64_t frames) {
        return static_cast<std::int64_t>(static_cast<double>(frames) * 1e9 / rate * (1.0 + ppm * 1e-6));
    };
    for (std::int64_t end = chunk; end <= std::int64_t{3600} * rate; end += chunk) {
        const std::int64_t arrival = origin + deviceNs(end) + 2 * msNs + jitter(random);
        const std::int64_t start = clock.stamp(arrival, chunk);
        if (expected >= 0) {
            ASSERT_EQ(start, expected) << "at " << end / rate << " s";
        }
        expected = start + chunk;
        received += chunk;
        if (end % (10 * chunk) == 0) {
            // The server's view: all handed over, a few ms still queued there.
            FrameClock::Report report;
            report.nowNanoseconds = arrival + msNs;
            report.readIndex = received;
            report.writeIndex = received + 96;
            report.latency = 96;
            report.capacity = 4'194'304 / 4;
            clock.report(report);
        }
    }
    EXPECT_EQ(clock.framesDetectedLost(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ppm, DriftingDevice, ::testing::Values(200.0, -200.0),
                         [](const ::testing::TestParamInfo<double>& param) {
                             return param.param > 0 ? std::string("slow_by_200ppm")
                                                    : std::string("fast_by_200ppm");
                         });

TEST(FrameClock, AnchorsTheFirstChunkSoItEndsWhenItArrived)
{
    FrameClock clock(rate);
    const std::int64_t now = 1'000'000'000'000; // 1000 s
    const std::int64_t start = clock.stamp(now, 480);
    EXPECT_EQ(start + 480, now / 1000 * rate / 1'000'000);
    EXPECT_EQ(clock.stamp(now + 10 * msNs, 480), start + 480);
    clock.skip(100);
    EXPECT_EQ(clock.stamp(now + 20 * msNs, 480), start + 2 * 480 + 100) << "a hole moves time on";
}

// Read late, with more fragments already received behind the first: the last
// of them ends now, so the first ends that much earlier.
TEST(FrameClock, AnchorsTheFirstChunkBeforeTheAudioQueuedBehindIt)
{
    FrameClock clock(rate);
    const std::int64_t now = 1'000'000'000'000;
    const std::int64_t start = clock.stamp(now, 960, 1920);
    EXPECT_EQ(start + 960 + 1920, now / 1000 * rate / 1'000'000);
    EXPECT_EQ(clock.stamp(now, 960, 960), start + 960) << "only the first chunk anchors";
}

// A stall the server buffered entirely: a late burst, with the reports showing
// it all held. Nothing is inserted however late it comes.
TEST(FrameClock, LateButCompleteAudioInsertsNothing)
{
    FrameClock clock(rate);
    const std::int64_t origin = 100 * 1000 * msNs;
    std::int64_t received = 0;
    std::int64_t expected = clock.stamp(origin, 960) + 960;
    received += 960;
    // 3 s without reading; the server held it (capacity 21 s).
    FrameClock::Report report{origin + 3000 * msNs, received, 0,
                              received + 3 * rate,  3 * rate, 4'194'304 / 4};
    clock.report(report);
    for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(clock.stamp(origin + 3000 * msNs + i * 10'000, 960), expected);
        expected += 960;
        received += 960;
    }
    EXPECT_EQ(clock.framesDetectedLost(), 0);
}

// A stream driven by hand: chunks arrive when the test says, and each
// report says what the server holds for us and how far the monitored sink
// has rendered ahead.
struct HandDrivenStream {
    FrameClock& clock;
    std::int64_t chunk;                  // frames a delivery
    std::int64_t at = 100 * 1000 * msNs; // now, in monotonic ns
    std::int64_t received = 0;
    std::int64_t next = -1; // where the next chunk starts if nothing is lost

    // A chunk arrives now; how far its stamp left the count.
    std::int64_t deliver()
    {
        const std::int64_t start = clock.stamp(at, chunk);
        const std::int64_t jump = next < 0 ? 0 : start - next;
        next = start + chunk;
        received += chunk;
        return jump;
    }
    void reportAt(std::int64_t now, std::int64_t onServer, std::int64_t renderedAhead = 0,
                  std::int64_t sourceLatency = 0)
    {
        FrameClock::Report report;
        report.nowNanoseconds = now;
        report.readIndex = received;
        report.writeIndex = received + onServer;
        report.latency = onServer + sourceLatency - renderedAhead;
        report.capacity = 4'194'304 / 4;
        report.renderedAhead = renderedAhead;
        clock.report(report);
    }
};

// Reports before a move on a steady stream, then a move after which nothing
// arrives for `pauseMs`, and the first report on the new monitor, whose sink
// says it has rendered `renderedAheadMs` ahead. Only audio the new monitor
// passed on before we came is lost; a re-linked graph that played nothing
// meanwhile (pipewire-pulse, whose monitors never render ahead) loses none.
struct MoveCase {
    const char* name;
    std::int64_t pauseMs;
    std::int64_t renderedAheadMs;
    std::int64_t lostMs; // what the move must insert
};

void PrintTo(const MoveCase& c, std::ostream* out)
{
    *out << c.name;
}

class Move : public ::testing::TestWithParam<MoveCase> {};

TEST_P(Move, InsertsWhatTheNewMonitorPassedOnBeforeWeCame)
{
    const MoveCase& c = GetParam();
    FrameClock clock(rate);
    clock.measureMovesPastBlocksInFlight(c.renderedAheadMs > 0);
    HandDrivenStream stream{clock, 3840}; // 80 ms chunks
    for (int i = 0; i < 10; ++i) {
        stream.at += 80 * msNs;
        ASSERT_EQ(stream.deliver(), 0);
        stream.reportAt(stream.at, 0);
    }
    clock.rebase();
    stream.at += c.pauseMs * msNs;
    const std::int64_t renderedAhead = c.renderedAheadMs * rate / 1000;
    stream.reportAt(stream.at, 0, renderedAhead);
    stream.at += c.renderedAheadMs * msNs;
    EXPECT_EQ(stream.deliver(), c.lostMs * rate / 1000);
    EXPECT_EQ(clock.framesDetectedLost(), c.lostMs * rate / 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, Move,
    ::testing::Values(
        // A desktop PulseAudio output that the player reached first: its
        // monitor passed on 1.7 s before we came, and 60 ms went by before
        // the first report.
        MoveCase{.name = "onto_an_output_that_rendered_ahead",
                 .pauseMs = 60,
                 .renderedAheadMs = 1700,
                 .lostMs = 1760},
        // pipewire-pulse at an unload on a busy machine: the graph took 60 ms
        // to run again, and nothing played meanwhile.
        MoveCase{.name = "graph_relinked_for_60ms", .pauseMs = 60, .renderedAheadMs = 0, .lostMs = 0},
        // The servers re-timing a moved stream.
        MoveCase{.name = "re_timed_by_20ms", .pauseMs = 20, .renderedAheadMs = 0, .lostMs = 0}),
    [](const ::testing::TestParamInfo<MoveCase>& param) { return std::string(param.param.name); });

// A steady stream whose device stands still for a while (PulseAudio
// suspended it) and runs again: the time it stood still is silence of its
// length before the audio after it, and only where the server said the
// device ran again. A pause without that (a stall the server buffered) is
// no loss, nor is a suspension over before the first report.
TEST(Suspension, TheTimeTheDeviceStoodStillIsSilenceOfItsLength)
{
    struct Case {
        const char* name;
        std::int64_t stillMs;
        bool resumed; // the server said the device runs again
        std::int64_t insertedMs;
    };
    for (const Case& c :
         {Case{"stood_still_600ms", 600, true, 600}, Case{"stood_still_80ms", 80, true, 80},
          Case{"paused_without_a_word", 600, false, 0}, Case{"resumed_at_once", 2, true, 0}}) {
        SCOPED_TRACE(c.name);
        FrameClock clock(rate);
        clock.measureMovesPastBlocksInFlight(true);
        HandDrivenStream stream{clock, 480}; // 10 ms chunks
        for (int i = 0; i < 20; ++i) {
            stream.at += 10 * msNs;
            ASSERT_EQ(stream.deliver(), 0);
            stream.reportAt(stream.at, 0);
        }
        // Standing still: nothing delivered. Then it runs again, the report
        // comes with the first 5 ms of new audio on the server, and that
        // audio follows.
        stream.at += c.stillMs * msNs;
        if (c.resumed) clock.resumed();
        stream.reportAt(stream.at + 5 * msNs, 240);
        stream.at += 10 * msNs;
        EXPECT_EQ(stream.deliver(), c.insertedMs * rate / 1000);
        for (int i = 0; i < 5; ++i) {
            stream.at += 10 * msNs;
            EXPECT_EQ(stream.deliver(), 0);
            stream.reportAt(stream.at, 0);
        }
        EXPECT_EQ(clock.framesDetectedLost(), c.insertedMs * rate / 1000);
    }
}

// A desktop PulseAudio output hands us its audio as far ahead of playing it
// as it renders; when the player leaves it (or it goes away) and we move to
// an output that renders only a little ahead, the audio we counted from the
// old one overlaps what the new one plays. The first report after the move
// shows the count that far ahead of the wall clock: a surplus the stream
// may take back out of silence it still holds, after which the audio starts
// that much earlier and nothing counts as lost. Only on PulseAudio, where
// nothing was counted between the move and the report, beyond the move
// threshold, and onto a monitor (a microphone's own latency is no surplus).
TEST(Surplus, WhatTheOldOutputRenderedAheadCanLeaveTheCount)
{
    struct Case {
        const char* name;
        bool pulseAudio;
        std::int64_t aheadBeforeMs;  // how far the old output had rendered ahead
        std::int64_t aheadAfterMs;   // how far the new one has (0: not a monitor)
        std::int64_t newLatencyMs;   // the new source's own latency
        bool countedBeforeTheReport; // a chunk read between the move and its report
        std::int64_t surplusMs;
    };
    for (const Case& c : {Case{"rendered_185ms_ahead", true, 185, 5, 0, false, 180},
                          Case{"audio_counted_before_the_report", true, 185, 5, 0, true, 0},
                          Case{"on_pipewire_pulse", false, 185, 5, 0, false, 0},
                          Case{"rendered_30ms_ahead", true, 30, 5, 0, false, 0},
                          Case{"onto_a_microphone", true, 4, 0, 750, false, 0}}) {
        SCOPED_TRACE(c.name);
        FrameClock clock(rate);
        clock.measureMovesPastBlocksInFlight(c.pulseAudio);
        clock.measureSurplusAfterMoves(c.pulseAudio);
        HandDrivenStream stream{clock, 480}; // 10 ms chunks
        const std::int64_t aheadBefore = c.aheadBeforeMs * rate / 1000;
        for (int i = 0; i < 20; ++i) {
            stream.at += 10 * msNs;
            ASSERT_EQ(stream.deliver(), 0);
            stream.reportAt(stream.at, 0, aheadBefore);
        }
        clock.rebase();
        if (c.countedBeforeTheReport) {
            stream.at += 10 * msNs;
            ASSERT_EQ(stream.deliver(), 0);
        }
        stream.reportAt(stream.at, 0, c.aheadAfterMs * rate / 1000, c.newLatencyMs * rate / 1000);
        const std::int64_t surplus = c.surplusMs * rate / 1000;
        EXPECT_EQ(clock.surplus(), surplus);
        EXPECT_EQ(clock.takeBack(surplus + 1000), surplus);
        stream.at += 10 * msNs;
        EXPECT_EQ(stream.deliver(), -surplus);
        EXPECT_EQ(clock.surplus(), 0);
        EXPECT_EQ(clock.framesDetectedLost(), 0);
    }
}

} // namespace
} // namespace tambrel
