// A recording on a live desktop: while the known signal plays and tambrel
// records, the server's graph changes its quantum, other clients come and go,
// the recorder stalls, the default output switches (to outputs of other
// formats too) or the recorded output is removed. The file must follow what
// the server delivered: bit-exact where the format allows, no silence inserted
// into audio that played without a break, no more missing than a reference
// recorder lost in the same run, a stall's loss as silence of its length at
// its place, and the file as long as the span recorded.
//
// PulseAudio runs as a desktop's sound card where the case says so: without
// the harness's low-latency keeper reader (which fixes a sink's latency and
// hides these events) and with rewinds allowed.
#include "tests/e2e/scene.h"
#include "tests/support/gtest_support.h"
#include "tests/support/kept_evidence.h"
#include "tests/support/reference_comparison.h"

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tambrel::testing {
namespace {

enum class Scene {
    continuous,   // events that leave the audio unbroken, one after another
    stall,        // the recorder stopped for 3 s
    switchOutput, // the default switched to a second output, the player follows
    removeOutput, // the recorded output removed, the player goes on on the other
    otherFormats, // switched to a 44.1 kHz 6-channel, then a 96 kHz mono output
    vanishing,    // the default switched to outputs that vanish at once: moves fail
};

struct LiveCase {
    const char* name;
    ServerKind server;
    bool keeper; // PulseAudio only: false runs its sinks as a desktop's (ServerOptions::desktopSinks)
    Scene scene;
    // Desktop moves: the reader already on the new output asks this latency
    // (a call or a game playing there), which makes that output render only
    // so far ahead; 0 for the server's ordinary latency.
    int newOutputLatencyMs = 0;
};

void PrintTo(const LiveCase& c, std::ostream* out)
{
    *out << c.name;
}

constexpr auto eventGap = 1500ms;
// Longer than a desktop PulseAudio output renders ahead (2 s at most): a
// move onto one delivers nothing until that has played.
constexpr auto desktopEventGap = 2500ms;
// What a desktop PulseAudio output renders at a time for an ordinary player:
// the smallest latency its readers ask for, which is the recording's own
// fragment on PulseAudio (200 ms).
constexpr double desktopRenderBlockMs = 200.0;
constexpr std::int64_t oneMs = testRate / 1000;

struct Totals {
    std::int64_t dropped = 0;
    std::int64_t inserted = 0;
    std::int64_t mismatched = 0;
};

Totals totalsOf(const std::vector<Discontinuity>& discontinuities)
{
    Totals totals;
    for (const auto& d : discontinuities) {
        totals.dropped += d.dropped;
        totals.inserted += d.inserted;
        totals.mismatched += d.mismatched;
    }
    return totals;
}

Totals totalsOf(const Alignment& alignment)
{
    return totalsOf(alignment.discontinuities);
}

bool silentAt(const Samples& samples, std::int64_t frame)
{
    return samples[std::size_t(2 * frame)] == 0 && samples[std::size_t(2 * frame + 1)] == 0;
}

struct SilentRun {
    std::int64_t start = 0;
    std::int64_t length = 0;
};

// The runs of exactly silent frames, from `from` on, at least `atLeast` long,
// in order.
std::vector<SilentRun> silentRuns(const Samples& samples, std::int64_t from, std::int64_t atLeast)
{
    std::vector<SilentRun> runs;
    std::int64_t run = 0;
    for (std::int64_t f = from; f <= framesOf(samples); ++f) {
        if (f < framesOf(samples) && silentAt(samples, f)) {
            ++run;
            continue;
        }
        if (run >= atLeast) runs.push_back({f - run, run});
        run = 0;
    }
    return runs;
}

std::string describe(const std::vector<SilentRun>& runs)
{
    std::string text = "silences (start, length in ms):";
    for (const auto& run : runs)
        text += " (" + std::to_string(millisecondsOf(run.start)) + ", " +
                std::to_string(millisecondsOf(run.length)) + ")";
    return text;
}

// A reader that arrived at an output's monitor right after a switch to it,
// as the recorder does: how long after the switch it first heard sound.
struct LateReader {
    Clock::time_point switchedAt;
    std::unique_ptr<RawRecorder> reader;

    // Its first frame of sound.
    std::optional<std::int64_t> firstSound() const
    {
        const Samples heard = reader->samples();
        for (std::int64_t f = 0; f < framesOf(heard); ++f)
            if (!silentAt(heard, f)) return f;
        return std::nullopt;
    }

    std::optional<double> waitedMs() const
    {
        const auto first = firstSound();
        if (!first) return std::nullopt;
        const auto at = reader->arrivalOf(*first);
        if (!at) return std::nullopt;
        return std::chrono::duration<double, std::milli>(*at - switchedAt).count();
    }
};

class LiveEventsTest : public ::testing::TestWithParam<LiveCase> {
protected:
    void SetUp() override
    {
        const LiveCase& c = GetParam();
        ServerOptions options;
        options.desktopSinks = !c.keeper;
        auto started = SoundServer::start(c.server, options);
        if (!started) {
            if (everythingMustRun()) GTEST_FAIL() << started.error().description;
            GTEST_SKIP() << "cannot start " << nameOf(c.server) << ": " << started.error().description;
        }
        server = std::move(*started);
        // A reference at the recorder's own latency would itself be the
        // low-latency reader the case must do without.
        referenceLatencyMs = c.server == ServerKind::pulseaudio && !c.keeper ? 0 : 20;
    }

    std::unique_ptr<SoundServer> server;
    int referenceLatencyMs = 20;
};

TEST_P(LiveEventsTest, FileFollowsWhatTheServerDelivered)
{
    const LiveCase& c = GetParam();
    const bool pipewire = c.server == ServerKind::pipewire;
    const bool desktop = c.server == ServerKind::pulseaudio && !c.keeper;
    if (c.scene == Scene::switchOutput || c.scene == Scene::removeOutput) {
        ASSERT_FALSE(server->addSink("second"));
    }
    if (c.scene == Scene::otherFormats) {
        ASSERT_FALSE(server->addSink("surround", 44100, 6));
        ASSERT_FALSE(server->addSink("mono", 96000, 1));
    }

    // A stall's loss is judged to the frame, and at the small quantum the
    // clients set a private PipeWire without realtime scheduling misses
    // cycles that each reader may get its own way: the graph runs at a
    // quantum this machine sustains.
    if (pipewire && c.scene == Scene::stall) {
        ASSERT_FALSE(server->forceQuantum(largestCycleFrames));
    }

    // What the main output's monitor delivered, heard from before the signal starts.
    auto referenceStarted =
        RawRecorder::start(*server, server->mainSinkName() + ".monitor", referenceLatencyMs);
    ASSERT_TRUE(referenceStarted) << referenceStarted.error().description;
    auto& reference = **referenceStarted;
    // Long enough to play on past the stop however slowly a loaded machine
    // runs the scene: the file's end is held against it.
    const Samples signal = makeTestSignal(29, 30 * testRate);
    const SignalIndex index(signal);
    // An ordinary media player: the server picks its latency.
    auto player = Player::start(*server, signal, {}, 0);
    ASSERT_TRUE(player) << player.error().description;

    auto dir = TempDir::create("/tmp/tambrel-e2e-");
    ASSERT_TRUE(dir);
    const std::string out = (*dir / "live.caf").string();
    auto tambrel = spawnTambrel(*server, out);
    ASSERT_TRUE(tambrel) << tambrel.error().description;
    auto& process = **tambrel;
    auto ready = process.waitForStdoutLine("READY", readyTimeout);
    ASSERT_TRUE(ready) << "no READY; stderr: " << process.stderrText();
    // A second reader of the same monitor, joined later: a loaded graph
    // misses a cycle for every reader, but each may get it its own way
    // (inserted, in place, or not at all where it was not due); a fault of
    // ours that either reader shares at the same place is the server's.
    auto lateStarted = RawRecorder::start(*server, server->mainSinkName() + ".monitor", referenceLatencyMs);
    ASSERT_TRUE(lateStarted) << lateStarted.error().description;
    auto& lateReference = **lateStarted;
    std::this_thread::sleep_for(1000ms);

    std::unique_ptr<RawRecorder> newOutput; // on the output the recording moves to
    std::vector<LateReader> lateReaders;    // one for each output switched to
    switch (c.scene) {
    case Scene::continuous: {
        if (pipewire) {
            for (int quantum : {4096, 2048, 256}) {
                ASSERT_FALSE(server->forceQuantum(quantum));
                std::this_thread::sleep_for(eventGap);
                ASSERT_FALSE(server->forceQuantum(0));
                std::this_thread::sleep_for(eventGap / 2);
            }
        }
        // A low-latency client joins the output and leaves (a call, a game),
        // then a second ordinary player; both play digital silence, which
        // mixes into the signal without changing a sample.
        const Samples silence(std::size_t(3 * testRate / 2) * testChannels, 0);
        auto lowLatency = Player::start(*server, silence, {}, 5);
        ASSERT_TRUE(lowLatency) << lowLatency.error().description;
        ASSERT_FALSE((*lowLatency)->waitForEnd(10s));
        std::this_thread::sleep_for(eventGap / 2);
        auto second = Player::start(*server, silence, {}, 0);
        ASSERT_TRUE(second) << second.error().description;
        ASSERT_FALSE((*second)->waitForEnd(10s));
        std::this_thread::sleep_for(eventGap / 2);
        break;
    }
    case Scene::stall:
        ASSERT_FALSE(process.signal(SIGSTOP));
        std::this_thread::sleep_for(3s);
        // A recorder gone while stopped (seen twice, cause unknown): say how it ended.
        ASSERT_FALSE(process.signal(SIGCONT))
            << (process.exitInfo() ? process.exitInfo()->describe() : std::string("no exit seen"))
            << "; stderr: " << process.stderrText();
        std::this_thread::sleep_for(eventGap);
        break;
    case Scene::switchOutput:
    case Scene::removeOutput: {
        // Attached before the move: it shows what the server itself skips.
        auto attached = RawRecorder::start(*server, "second.monitor",
                                           desktop ? c.newOutputLatencyMs : referenceLatencyMs);
        ASSERT_TRUE(attached) << attached.error().description;
        newOutput = std::move(*attached);
        ASSERT_TRUE(newOutput->waitForFrames(oneMs, 10s));
        if (c.scene == Scene::switchOutput)
            ASSERT_FALSE(server->setDefaultSink("second"));
        else
            ASSERT_FALSE(server->removeSink(server->mainSinkName()));
        // Not a whole number of a desktop output's 200 ms render periods after
        // the move (which restarts them): a stop that falls just after a
        // render races the recorder's own notice of it by a millisecond, and
        // the block rendered then plays after the stop on the host's clock.
        std::this_thread::sleep_for(eventGap + 540ms);
        break;
    }
    case Scene::vanishing:
        // Each switch is to an output gone before the move reaches it (or
        // soon after); the server falls back to the main output.
        for (int i = 0; i < 4; ++i) {
            const std::string name = "gone" + std::to_string(i);
            ASSERT_FALSE(server->addSink(name));
            ASSERT_FALSE(server->setDefaultSink(name));
            ASSERT_FALSE(server->removeSink(name));
        }
        ASSERT_FALSE(server->setDefaultSink(server->mainSinkName()));
        std::this_thread::sleep_for(eventGap);
        break;
    case Scene::otherFormats:
        for (const std::string name : {"surround", "mono"}) {
            const auto switchedAt = Clock::now();
            ASSERT_FALSE(server->setDefaultSink(name));
            auto late = RawRecorder::start(*server, name + ".monitor", referenceLatencyMs);
            ASSERT_TRUE(late) << late.error().description;
            lateReaders.push_back({switchedAt, std::move(*late)});
            // The reference follows the default as the recorder does: it
            // gets what the server skips at such a move.
            ASSERT_FALSE(server->moveRecording(reference.process().pid(), name + ".monitor"));
            std::this_thread::sleep_for(desktop ? desktopEventGap : eventGap);
        }
        break;
    }

    // Where a move went wrong, where the server had put each recording.
    std::string recordingsAtStop;
    if (c.scene == Scene::switchOutput || c.scene == Scene::removeOutput || c.scene == Scene::vanishing) {
        const auto listed = [&](std::vector<std::string> what) {
            auto text = server->pactl(std::move(what));
            return text ? *text : text.error().description;
        };
        recordingsAtStop = "just before the stop, recordings:\n" + listed({"list", "source-outputs"}) +
                           "\nsources:\n" + listed({"list", "short", "sources"}) + "\noutputs:\n" +
                           listed({"list", "short", "sinks"});
    }
    SCOPED_TRACE(recordingsAtStop);
    // Printed with a switch's silence, where a trace would scroll out of a CI log's summary.
    const std::string streamsAtStop = c.scene == Scene::otherFormats ? server->streamsNow() : std::string();

    const auto stopAt = Clock::now();
    EXPECT_FALSE(process.signal(SIGTERM));
    auto exit = process.waitForExit(exitTimeout);
    ASSERT_TRUE(exit) << "still running after the stop signal";
    EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();
    EXPECT_EQ(process.stdoutText(), "READY\n");
    EXPECT_EQ(process.stderrText(), "") << "a live event is no error";
    reference.stop();
    lateReference.stop();
    if (newOutput) newOutput->stop();
    for (auto& late : lateReaders)
        late.reader->stop();
    KeptEvidence evidence;
    evidence.file("live.caf", out);
    evidence.reader("reference", reference);
    evidence.reader("late-reference", lateReference);
    if (newOutput) evidence.reader("new-output", *newOutput);
    for (std::size_t i = 0; i < lateReaders.size(); ++i) {
        evidence.reader("late-reader-" + std::to_string(i + 1), *lateReaders[i].reader);
        evidence.moment("switched-" + std::to_string(i + 1), lateReaders[i].switchedAt);
    }
    evidence.moment("ready", *ready);
    evidence.moment("stop", stopAt);

    const Samples recorded = expectReadableCaf(out);
    // How far a file's length strays from the span it covers before anything
    // is lost or added (see below).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr double spanToleranceMs = 100.0;
#else
    constexpr double spanToleranceMs = 60.0;
#endif

    // The file spans the recording: from the first audio (READY follows it
    // within a fragment) to the stop.
    const double spanMs = std::chrono::duration<double, std::milli>(stopAt - *ready).count();
    const double fileMs = millisecondsOf(framesOf(recorded));
    reportMeasure("file_minus_span_ms", fileMs - spanMs, "ms");

    if (c.scene == Scene::otherFormats) {
        // Resampled twice on the way, so not the signal's samples. The file
        // spans the recording, and each switch is silent for no longer than
        // a reader that arrived on the new output with us heard nothing: 55-
        // 200 ms on an idle machine.
        const std::vector<SilentRun> silences = silentRuns(recorded, testRate / 2, 50 * oneMs);
        SCOPED_TRACE(describe(silences));
        // A silence that a reader on an output heard too, after its first
        // sound and of the same length, is what the server played there (a
        // player starved of CPU on a busy machine underruns): not a switch's.
        std::vector<SilentRun> heardSilences;
        for (const auto& late : lateReaders)
            if (const auto first = late.firstSound()) {
                const auto heard = silentRuns(late.reader->samples(), *first, 50 * oneMs);
                heardSilences.insert(heardSilences.end(), heard.begin(), heard.end());
            }
        SCOPED_TRACE("heard by the readers on the new outputs: " + describe(heardSilences));
        SCOPED_TRACE("heard by the reference moved along: " +
                     describe(silentRuns(reference.samples(), testRate / 2, 50 * oneMs)));
        std::vector<SilentRun> runs;
        for (const auto& run : silences)
            if (std::none_of(heardSilences.begin(), heardSilences.end(), [&](const SilentRun& heard) {
                    return std::abs(heard.length - run.length) <= oneMs;
                }))
                runs.push_back(run);
        std::int64_t longest = 0;
        for (const auto& run : runs)
            longest = std::max(longest, run.length);
        reportMeasure("longest_silence_ms", millisecondsOf(longest), "ms");
        std::vector<double> waits;
        for (std::size_t i = 0; i < lateReaders.size(); ++i) {
            const auto waited = lateReaders[i].waitedMs();
            ASSERT_TRUE(waited) << "the reader that arrived after switch " << i + 1 << " heard no sound";
            reportMeasure("late_reader_wait_ms_" + std::to_string(i + 1), *waited, "ms");
            waits.push_back(*waited);
        }
        if (!desktop) {
            // At each switch pipewire-pulse re-links every moved stream on
            // its own and skips what was in flight for it, 10-90 ms per move
            // and stream (two moves: the file 27-146 ms short of the span,
            // the reference moved along 31-120 ms; at the same time after the
            // same move our stream had been handed up to 64 ms less in one
            // run than in another). So the file may be shorter than the
            // reference by what one stream's skip can differ from another's,
            // never longer than the span. A moved stream's skip is the time
            // the server takes to link it at the new output, which is what the
            // reader attached right after the switch waited for its first
            // sound: 55-200 ms on an idle machine, 400-920 ms on one busy with
            // builds, where the two moved streams' skips parted by 273 ms over
            // two moves. Per move, the file falls behind the reference by no
            // more than the larger of 80 ms and that wait (a move held back
            // or retried loses a retry's 250 ms or more on top of it).
            const double heardMs = millisecondsOf(reference.framesBy(stopAt) - reference.framesBy(*ready));
            reportMeasure("reference_minus_span_ms", heardMs - spanMs, "ms");
            double skipSpreadMs = 0.0;
            for (double waited : waits)
                skipSpreadMs += std::max(80.0, waited);
            EXPECT_GE(fileMs, heardMs - skipSpreadMs) << "lost more than the reader moved with it";
            EXPECT_LE(fileMs, spanMs + spanToleranceMs) << "longer than the span it covers";
            // Silence only while the recording still sat on the output the
            // player had left: no longer than the server took to give a
            // reader arriving at the new one its first sound, 55-80 ms on an
            // idle PulseAudio, 400-500 ms on a busy one (none on PipeWire,
            // whose moved streams skip instead).
            ASSERT_LE(runs.size(), waits.size());
            for (std::size_t i = 0; i < runs.size(); ++i)
                EXPECT_LE(millisecondsOf(runs[i].length), std::max(100.0, waits[i] + 50.0))
                    << "silence " << i + 1 << " of " << describe(silences) << "; at the stop, "
                    << streamsAtStop;
            return;
        }
        // Here the reference sat at ordinary latency, which hands audio over
        // in bursts. Such an output hands its monitor each block as it
        // renders it, up to a block (desktopRenderBlockMs) before it plays,
        // so the file may end that much past the span. The recorder keeps a
        // reader asking a short latency on every output it may move to, so
        // a move onto one renders only a little ahead and what it rendered
        // reaches us: mostly no silence at all. Where there is one, the
        // server's own timeline may leave the wall clock across the move (a
        // new output's first block comes some 30 ms later than its latency
        // said on a busy machine, with nothing lost), so, as at a switch to
        // an output of the same format, the file has two faithful ends: the
        // span, and what the server had handed a reader on the last output
        // by the stop. The file's stretch since its last silence (the last
        // switch's) against that reader's from its first sound. (Not an
        // upper bound: a reader on a busy machine gets what was handed over
        // tens of ms late; the span bounds the file from above.)
        ASSERT_LE(runs.size(), waits.size());
        for (std::size_t i = 0; i < runs.size(); ++i)
            EXPECT_LE(millisecondsOf(runs[i].length), waits[i] + 50.0)
                << "silence " << i + 1 << " of " << describe(silences) << "; at the stop, " << streamsAtStop;
        double deliveredMs = spanMs;
        if (!runs.empty()) {
            const LateReader& last = lateReaders.back();
            const std::int64_t heardFrom = last.firstSound().value_or(0);
            const double heardByStopMs = millisecondsOf(last.reader->framesBy(stopAt) - heardFrom);
            const double lastStretchMs =
                millisecondsOf(framesOf(recorded) - (runs.back().start + runs.back().length));
            reportMeasure("last_stretch_minus_heard_ms", lastStretchMs - heardByStopMs, "ms");
            deliveredMs = fileMs - lastStretchMs + heardByStopMs;
        }
        EXPECT_GE(fileMs, std::min(spanMs, deliveredMs) - spanToleranceMs);
        EXPECT_LE(fileMs, spanMs + desktopRenderBlockMs + spanToleranceMs);
        return;
    }

    const Alignment alignment = index.align(recorded);
    ASSERT_TRUE(alignment.found) << "the signal is not in the file";
    std::cout << "tambrel: " << alignment.describe() << "\n";
    EXPECT_EQ(alignment.strayFrames, 0) << alignment.describe();
    const Totals ours = totalsOf(alignment);
    reportMeasure("dropped_frames", double(ours.dropped), "frames");
    reportMeasure("inserted_frames", double(ours.inserted), "frames");
    const Alignment heard = index.align(reference.samples());
    ASSERT_TRUE(heard.found) << "the reference did not hear the signal";
    std::cout << "reference: " << heard.describe() << "\n";

    // The file's length against the stretch it covers: from the file's
    // first frame (READY comes later, by however long the recorder took to
    // say it: long in a sanitizer build) to the stop, up to which the file
    // holds what was played. The wall clock is no measure of that stretch on
    // its own: the server's timeline leaves it (a quantum change takes some
    // 100 ms out of every reader's; a missed cycle is silence in real time,
    // not a gap) by amounts no count of the signal's discontinuities
    // foretells. The reference's own timeline over the same stretch is the
    // measure: the file holds as many frames as the reference received from
    // the file's first frame to the stop, but for what each of the two lost
    // or gained on its own. They differ by the reference's own latency and
    // the stop's accounting, a few tens of ms, before anything is lost or
    // added; silence added into continuous audio, or a stall's loss left
    // out, is far more. In a sanitizer build on a small machine both
    // processes run late and the difference strays further (up to 69 ms
    // seen on 2 cores, with nothing dropped or added).
    // The file's first frame is found in the reference through the signal's
    // first frame in the file: where the reference holds that (past whatever
    // it lost or gained before it), less the file's frames before it (the
    // silence before the signal reached the output, which the reference also
    // heard).
    double coveredMs = spanMs;
    bool startAnchored = false;
    std::int64_t fileStartInReference = 0;
    const auto signalInReference = heard.recordedFrameOf(alignment.playedStart);
    if (signalInReference && *signalInReference >= alignment.recordedStart) {
        fileStartInReference = *signalInReference - alignment.recordedStart;
        if (const auto heardAt = reference.arrivalOf(fileStartInReference)) {
            coveredMs = std::chrono::duration<double, std::milli>(stopAt - *heardAt).count();
            startAnchored = true;
        }
    }
    reportMeasure("file_minus_covered_ms", fileMs - coveredMs, "ms");
    const Totals theirs = totalsOf(heard);
    // What the server did to the reference's timeline within the file's span
    // (from the file's first signal frame to the stop): the same reaches the
    // file. What it did before the file started does not.
    const std::int64_t heardFramesByStop = reference.framesBy(stopAt);
    std::vector<Discontinuity> heardInSpan;
    for (const auto& d : heard.discontinuities)
        if (d.playedFrame >= alignment.playedStart && d.recordedFrame < heardFramesByStop)
            heardInSpan.push_back(d);
    const Totals theirsInSpan = totalsOf(heardInSpan);
    const double heardStretchMs = millisecondsOf(heardFramesByStop - fileStartInReference);
    if (startAnchored) {
        reportMeasure("reference_stretch_minus_covered_ms", heardStretchMs - coveredMs, "ms");
        reportMeasure("file_minus_reference_stretch_ms", fileMs - heardStretchMs, "ms");
    }
    reportMeasure("reference_dropped_frames", double(theirs.dropped), "frames");
    reportMeasure("reference_inserted_frames", double(theirs.inserted), "frames");
    // Where the reference came in after the file's first frame (on an idle
    // desktop output a reader can miss the first seconds), the start has no
    // anchor but READY, and a server that starts its output renders the
    // first block or so at once, faster than it plays: up to 76 ms seen.
    // The file's end is then held against what the reference had heard by
    // the stop instead (nothing the server played after the stop, nothing
    // before it missing); its timeline in between is the alignment's.
    const std::int64_t heardByStop = heard.playedFrameOf(heardFramesByStop).value_or(0);
    ASSERT_LT(heardByStop, index.frames()) << "the signal ended before the stop: the scene outran it";
    const double endPastReferenceMs = millisecondsOf(alignment.playedEnd - heardByStop);
    reportMeasure("end_past_reference_ms", endPastReferenceMs, "ms");
    // `serversChange`: the frames the server's faults added to the file
    // (negative: took out), as the file got them; the reference's own within
    // the stretch are taken out of its measure. Nothing else may part them.
    // A desktop output hands its monitor each block as it renders it, up to
    // a block before it plays: a stop that falls just after a render has been
    // handed the whole block (the drain keeps what was read, and the reference
    // at ordinary latency had not yet read it), so the file may end up to a
    // block past the reference's end, never short of it.
    const double handedAheadMs = desktop ? desktopRenderBlockMs : 0.0;
    const auto expectWithin = [&](double measured, double expected, const std::string& what) {
        EXPECT_GE(measured, expected - spanToleranceMs) << what;
        EXPECT_LE(measured, expected + handedAheadMs + spanToleranceMs) << what;
    };
    const auto expectLengthFollowsTimeline = [&](std::int64_t serversChange) {
        if (startAnchored)
            expectWithin(fileMs - heardStretchMs,
                         millisecondsOf(serversChange - (theirsInSpan.inserted - theirsInSpan.dropped)),
                         "file minus the reference's stretch; reference: " + heard.describe());
        else
            expectWithin(endPastReferenceMs, 0.0, "end past the reference");
    };

    switch (c.scene) {
    case Scene::continuous: {
        // What the server itself did to its monitor (a quantum change drops
        // a little) every reader sees; we add nothing and lose nothing more,
        // and the file is shorter than the span by just that. Where a busy
        // machine makes the graph miss its deadlines, a reader gets the
        // missed cycle as a gap, as silence, as what another reader got or
        // on one channel a cycle before the other:
        // a fault of ours is the server's only where a reader shares it at
        // the same place. Each of the others is ours, wherever the readers
        // had faults of their own: nothing garbled, and no more than a
        // millisecond added or lost in all.
        const ReferenceComparison judged =
            compareWithReferences(index, recorded, {reference.samples(), lateReference.samples()});
        const Totals own = totalsOf(judged.own);
        EXPECT_EQ(own.mismatched, 0) << judged.describe();
        EXPECT_LE(own.inserted, oneMs) << judged.describe();
        EXPECT_LE(own.dropped, oneMs) << judged.describe();
        expectLengthFollowsTimeline(judged.sharedLengthChange());
        break;
    }
    case Scene::stall: {
        // Whatever could not be kept is silence of its length, in one place;
        // the timeline holds. The cycles a busy graph misses reach every
        // reader: those the reference shares are the server's, not the stall's.
        const ReferenceComparison judged =
            compareWithReferences(index, recorded, {reference.samples(), lateReference.samples()});
        const Totals own = totalsOf(judged.own);
        EXPECT_LE(own.mismatched, theirs.mismatched) << judged.describe();
        EXPECT_NEAR(double(own.inserted), double(own.dropped), double(oneMs)) << judged.describe();
        EXPECT_LE(judged.own.size(), 1u) << judged.describe();
        expectLengthFollowsTimeline(judged.sharedLengthChange());
        break;
    }
    case Scene::switchOutput:
    case Scene::removeOutput: {
        // What the server skipped at the move: the signal's last frame on the
        // old output (where the server moved that reader away, if it did)
        // against its first on the new one.
        const Alignment after = index.align(newOutput->samples());
        ASSERT_TRUE(after.found) << "the new output's reference did not hear the signal";
        const std::int64_t oldEnd =
            heard.discontinuities.empty() ? heard.playedEnd : heard.discontinuities.front().playedFrame;
        const double serverSkipMs = millisecondsOf(after.playedStart - oldEnd);
        reportMeasure("server_skip_ms", serverSkipMs, "ms");
        // The switch gap: signal missing or overwritten (a server may mix the
        // move's first block with silence) plus silence added.
        const double gapMs = millisecondsOf(ours.dropped + ours.inserted + ours.mismatched);
        reportMeasure("switch_gap_ms", gapMs, "ms");
        // One gap, the move's; a cycle the graph missed reaches the reader on
        // that output too and is the server's.
        const ReferenceComparison judged =
            compareWithReferences(index, recorded, {reference.samples(), newOutput->samples()});
        EXPECT_LE(judged.own.size(), 1u) << judged.describe();
        if (!c.keeper && c.server == ServerKind::pulseaudio) {
            // A desktop output renders as far ahead as its lowest-latency
            // reader allows, and its monitor hands that render only to the
            // readers already there. The recorder keeps a reader asking a
            // short latency on every output it does not record, so the
            // player's arrival renders only a little ahead and what it
            // rendered reaches us too: we lose no more than the reader
            // that was there before the move. Whatever is missing is
            // silence of its length in its place (the aligner counts it as
            // overwritten), and the timeline holds.
            EXPECT_NEAR(millisecondsOf(ours.inserted), millisecondsOf(ours.dropped), 10.0)
                << alignment.describe();
            EXPECT_LE(millisecondsOf(ours.dropped + ours.mismatched), std::max(serverSkipMs, 0.0) + 50.0)
                << alignment.describe() << "; on the new output: " << after.describe();
            // The file's length is held against two edges. Such an output
            // hands its monitor each block as it renders it, up to a block
            // (our 200 ms fragment) before it plays, so a stop that falls while
            // a block is on its way has two faithful ends: what had played by
            // the stop (the wall clock's span) and what had been rendered and
            // handed over by then, in played frames, to the reader on the new
            // output (a block later). The file ends at either; a timeline that
            // slipped, or a tail lost or kept beyond that block, is outside both.
            const Totals newTotals = totalsOf(after);
            const std::int64_t newHeardByStop = after.playedStart +
                                                (newOutput->framesBy(stopAt) - after.recordedStart) +
                                                newTotals.dropped - newTotals.inserted;
            const double deliveredMs =
                millisecondsOf(newHeardByStop - alignment.playedStart + ours.inserted - ours.dropped);
            reportMeasure("file_minus_delivered_ms", fileMs - deliveredMs, "ms");
            const double playedMs = startAnchored ? coveredMs : deliveredMs;
            EXPECT_GE(fileMs, std::min(playedMs, deliveredMs) - spanToleranceMs) << alignment.describe();
            EXPECT_LE(fileMs, std::max(playedMs, deliveredMs) + spanToleranceMs) << alignment.describe();
            break;
        }
        const Totals own = totalsOf(judged.own);
        EXPECT_LE(millisecondsOf(own.dropped + own.mismatched), std::max(serverSkipMs, 0.0) + 50.0)
            << judged.describe();
        EXPECT_LT(millisecondsOf(own.inserted), 50.0) << judged.describe();
        // The file is the audio delivered, with nothing added beyond the gap.
        // Measured against the reference's own timeline, not the wall clock,
        // which the server's leaves (up to 125 ms over a recording on a
        // loaded machine) with no discontinuity to show it. Over the same
        // stretch the two differ by what each gained or lost in it: the
        // cycles a loaded graph missed that both got alike cancel out, and
        // those only the reference lost (seen: 7 cycles, 75 ms) leave the
        // file longer than its stretch by just that.
        reportMeasure("own_change_ms", millisecondsOf(own.inserted - own.dropped), "ms");
        const double changeAgainstReferenceMs =
            millisecondsOf((ours.inserted - ours.dropped) - (theirsInSpan.inserted - theirsInSpan.dropped));
        reportMeasure("change_against_reference_ms", changeAgainstReferenceMs, "ms");
        if (startAnchored)
            EXPECT_NEAR(fileMs - heardStretchMs, changeAgainstReferenceMs, spanToleranceMs)
                << judged.describe() << "; reference: " << heard.describe();
        else
            EXPECT_NEAR(fileMs - coveredMs, millisecondsOf(own.inserted - own.dropped), spanToleranceMs)
                << judged.describe();
        break;
    }
    case Scene::vanishing: {
        // Never ended by a failed move: the signal goes on to the stop, as
        // far as the reference had heard it then.
        // (Looked up 100 ms before the stop: a position needs frames after it.)
        const Samples heardSamples = reference.samples();
        const std::int64_t byStop = reference.framesBy(stopAt);
        const std::int64_t probe = std::max<std::int64_t>(byStop - testRate / 10, 0);
        const auto before = index.positionOf(heardSamples, probe);
        ASSERT_TRUE(before) << "the reference heard no signal just before the stop";
        EXPECT_GT(alignment.playedEnd, *before + (byStop - probe) - testRate / 5) << alignment.describe();
        break;
    }
    case Scene::otherFormats:
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveEventsTest,
    ::testing::Values(
        LiveCase{"pipewire_quantum_and_clients", ServerKind::pipewire, true, Scene::continuous},
        LiveCase{"pulseaudio_clients", ServerKind::pulseaudio, true, Scene::continuous},
        LiveCase{"pulseaudio_desktop_clients", ServerKind::pulseaudio, false, Scene::continuous},
        LiveCase{"pipewire_stall", ServerKind::pipewire, true, Scene::stall},
        LiveCase{"pulseaudio_desktop_stall", ServerKind::pulseaudio, false, Scene::stall},
        LiveCase{"pipewire_switch", ServerKind::pipewire, true, Scene::switchOutput},
        LiveCase{"pulseaudio_switch", ServerKind::pulseaudio, true, Scene::switchOutput},
        LiveCase{"pipewire_remove", ServerKind::pipewire, true, Scene::removeOutput},
        LiveCase{"pulseaudio_remove", ServerKind::pulseaudio, true, Scene::removeOutput},
        LiveCase{"pulseaudio_desktop_switch", ServerKind::pulseaudio, false, Scene::switchOutput},
        LiveCase{"pulseaudio_desktop_remove", ServerKind::pulseaudio, false, Scene::removeOutput},
        LiveCase{"pipewire_vanishing_outputs", ServerKind::pipewire, true, Scene::vanishing},
        LiveCase{"pulseaudio_vanishing_outputs", ServerKind::pulseaudio, true, Scene::vanishing},
        LiveCase{"pipewire_other_formats", ServerKind::pipewire, true, Scene::otherFormats},
        LiveCase{"pulseaudio_other_formats", ServerKind::pulseaudio, true, Scene::otherFormats},
        LiveCase{"pulseaudio_desktop_other_formats", ServerKind::pulseaudio, false, Scene::otherFormats}),
    [](const auto& param) { return std::string(param.param.name); });

// A desktop move onto an output where a low-latency client already plays
// (here a 10 ms reader). Nothing is lost, but our output's monitor had
// handed us its audio up to our 200 ms fragment ahead of playing it: when
// the player leaves, that block is silence for time not yet passed (or, at
// an unload, sound the new output plays again), and the file must not keep
// it (docs/sound-servers.md).
INSTANTIATE_TEST_SUITE_P(OntoALowLatencyOutput, LiveEventsTest,
                         ::testing::Values(LiveCase{"pulseaudio_desktop_switch_onto_low_latency",
                                                    ServerKind::pulseaudio, false, Scene::switchOutput, 10},
                                           LiveCase{"pulseaudio_desktop_remove_onto_low_latency",
                                                    ServerKind::pulseaudio, false, Scene::removeOutput, 10}),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace tambrel::testing
