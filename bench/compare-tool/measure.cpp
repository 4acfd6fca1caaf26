/*
 * Runs one recorder against a signal of known content and turns the file it leaves into numbers.
 * Both kinds of run begin alike: a folder, then the signal, then the recorder, so the recorder
 * starts while the signal already plays. One kind measures the cost of recording, stops with
 * SIGTERM and aligns the file with the signal; the other sends SIGKILL and asks how much of the
 * signal a set of readers still gets back. A step that fails leaves its reason in `problem` and
 * ends the run, and figures not reached by then keep their defaults.
 */
#include "bench/compare-tool/measure.h"

#include "tests/support/audio_file.h"
#include "tests/support/child_process.h"
#include "tests/support/playing_signal.h"
#include "tests/support/temp_dir.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <thread>

namespace tambrel::compare {
namespace {

using namespace std::chrono_literals;
using testing::Clock;

// Everything one run needs: a folder, the signal playing, the recorder running.
struct Session {
    // Members are destroyed from the last to the first: the process object goes before the signal,
    // and the folder goes last, after the objects that depend on it.
    std::unique_ptr<testing::TempDir> dir;
    std::string out;
    std::unique_ptr<testing::PlayingSignal> playing;
    std::unique_ptr<testing::ChildProcess> process;
    std::string problem;
};

// A session with `problem` set is only partly filled: `playing` or `process` may be null, so
// callers look at `problem` before they touch either.
Session begin(const Recorder& recorder, const std::string& tambrel, const testing::SoundServer& server,
              double seconds, std::uint64_t seed)
{
    Session s;
    auto dir = testing::TempDir::create("/tmp/tambrel-cmp-");
    if (!dir) {
        s.problem = dir.error().description;
        return s;
    }
    s.dir = std::make_unique<testing::TempDir>(std::move(*dir));
    s.out = (*s.dir / ("recording" + recorder.extension)).string();
    // Long enough to play through start-up, the recording and the stop.
    const auto length = std::chrono::seconds(static_cast<long>(seconds) + 10);
    // The cast drops the fraction of a second: for 7.5 s the signal lasts 7 + 10 = 17 s, which
    // leaves 9.5 s to spare.
    auto playing = testing::PlayingSignal::start(server, seed, length);
    if (!playing) {
        s.problem = playing.error().description;
        return s;
    }
    s.playing = std::move(*playing);
    auto process = testing::ChildProcess::spawn(
        testing::commandLine(recorder.command(tambrel, server, s.out), recorder.withEnvironment(server)));
    if (!process) {
        s.problem = process.error().description;
        return s;
    }
    s.process = std::move(*process);
    return s;
}

// Waits out the recording time, counted on the server's clock.
bool recordFor(Session& s, double seconds)
{
    const auto amount = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    // Counted from the spawn, not from this call, so the wait for READY and the settling second
    // are part of the recording time. The limit grows with the amount: 30 s for a recording of 10
    // s.
    return s.playing->waitForHeard(s.process->spawnedAt(), amount, amount + 20s);
}

} // namespace

std::optional<Clock::time_point> waitForReady(testing::ChildProcess& process, std::string& problem)
{
    auto ready = process.waitForStdoutLine("READY", 15s);
    if (!ready) problem = "no READY: " + process.stderrText();
    return ready;
}

std::optional<testing::ExitInfo> stopWithSigterm(testing::ChildProcess& process, double& stopMs,
                                                 std::string& problem)
{
    // Taken before the signal is sent, so `stopMs` covers the recorder's whole reaction to it.
    const auto stopAt = Clock::now();
    process.signal(SIGTERM);
    auto exit = process.waitForExit(20s);
    if (!exit) {
        // `stopMs` is left as the caller set it, so a run that had to be killed keeps NAN there.
        process.signal(SIGKILL);
        problem = "did not stop within 20 s of SIGTERM";
        return std::nullopt;
    }
    stopMs = msBetween(stopAt, exit->at);
    return exit;
}

StoppedRun recordAndStop(const Recorder& recorder, const std::string& tambrel,
                         const testing::SoundServer& server, double seconds, std::uint64_t seed)
{
    StoppedRun run;
    Session s = begin(recorder, tambrel, server, seconds, seed);
    if (!s.problem.empty()) {
        run.problem = s.problem;
        return run;
    }
    auto& process = *s.process;
    if (recorder.printsReady) {
        auto ready = waitForReady(process, run.problem);
        if (!ready) return run;
        run.readyMs = msBetween(process.spawnedAt(), *ready);
    }
    // Start-up is not what an hour of recording costs.
    std::this_thread::sleep_until(std::max(Clock::now(), process.spawnedAt() + 1s));
    // Opened a second after the spawn at the earliest; a recorder that needs 1.4 s to print READY
    // has it opened at once.
    CostWindow costs(process.pid(), server, {s.playing->player().pid()},
                     {s.playing->reference().process().pid()});
    if (!recordFor(s, seconds)) {
        run.problem = "the reference stopped hearing the server";
        return run;
    }
    // Closed before SIGTERM, so that finishing the file is not counted. `cpuSecondsPerMinute`
    // below differs: it comes from the exit and covers the whole life, start-up included.
    run.cost = costs.close();
    // Read while the recorder still runs and before it is told to stop, so memory used in closing
    // the file stays out.
    const auto peakRss = process.peakRssKiB();
    // The tail is judged against what had been heard by this moment, so it must be taken before
    // the signal goes out.
    const auto stopAt = Clock::now();
    auto exit = stopWithSigterm(process, run.stopMs, run.problem);
    if (!exit) return run;

    const auto view = testing::readWithLibsndfile(s.out);
    if (!view.opened) {
        run.problem = "file does not open: " + view.error;
        return run;
    }
    const auto alignment = s.playing->index().align(view.samples);
    // Without a match the counts would mean nothing, so the run is reported as a failure rather
    // than as zero faults.
    if (!alignment.found) {
        run.problem = "the signal is not in the file";
        return run;
    }
    run.mismatched = alignment.mismatchedFrames;
    run.dropped = alignment.droppedFrames;
    run.inserted = alignment.insertedFrames;
    run.stray = alignment.strayFrames;
    run.recordedSeconds = static_cast<double>(view.frames()) / testing::testRate;
    const auto judged = s.playing->judge(view.samples);
    const auto& reference = judged.reference;
    // Stray frames are not part of this sum, although they are kept for the recorder in `stray`.
    run.referenceFaults = reference.mismatchedFrames + reference.droppedFrames + reference.insertedFrames;
    run.faultsAgainstReference = judged.ownFrames();
    // Only the first ten places are written out for the log; the counts above cover the whole
    // file.
    for (std::size_t i = 0; i < alignment.discontinuities.size() && i < 10; ++i) {
        const auto& d = alignment.discontinuities[i];
        run.discontinuities += "\n  at " + std::to_string(d.recordedFrame / testing::testRate) +
                               " s: dropped " + std::to_string(d.dropped) + ", inserted " +
                               std::to_string(d.inserted) + ", mismatched " + std::to_string(d.mismatched);
    }
    // The played frame at the very start of the file, silence included.
    const auto firstFrame = std::max<std::int64_t>(0, alignment.playedStart - alignment.recordedStart);
    // If the match begins at frame 4800 of the file and frame 52800 of the signal, the file began
    // at played frame 48000. A file that began before the signal did would give a negative frame,
    // hence the floor of 0.
    if (auto playedAt = s.playing->heardAt(firstFrame))
        run.firstSampleLagMs = msBetween(process.spawnedAt(), *playedAt);
    // At 48 kHz, 480000 frames heard by the stop and a file that ends at played frame 477600 make
    // a loss of 2400 frames, 50 ms. The figure is negative when the file holds audio heard after
    // `stopAt`.
    if (auto heard = s.playing->heardBy(stopAt))
        run.tailLossMs = testing::millisecondsOf(*heard - alignment.playedEnd);
    // An empty file would divide by zero, so the figure stays NAN. Otherwise 0.5 s of CPU time
    // over 30 s of audio gives 1.0 per minute.
    if (run.recordedSeconds > 0)
        run.cpuSecondsPerMinute = (exit->userSeconds + exit->systemSeconds) / (run.recordedSeconds / 60.0);
    if (peakRss) run.peakRssMiB = static_cast<double>(*peakRss) / 1024.0;
    return run;
}

KilledRun recordAndKill(const Recorder& recorder, const std::string& tambrel,
                        const testing::SoundServer& server, double seconds, std::uint64_t seed)
{
    KilledRun run;
    Session s = begin(recorder, tambrel, server, seconds, seed);
    if (!s.problem.empty()) {
        run.problem = s.problem;
        return run;
    }
    auto& process = *s.process;
    if (recorder.printsReady && !waitForReady(process, run.problem)) return run;
    if (!recordFor(s, seconds)) {
        run.problem = "the reference stopped hearing the server";
        return run;
    }
    const auto killAt = Clock::now();
    // SIGKILL cannot be caught, so the recorder gets no chance to complete its file: the readers
    // see what it had written by then.
    process.signal(SIGKILL);
    // The file is read only after this wait, so that the recorder is no longer writing to it.
    process.waitForExit(10s);
    // The difference of the two positions is how much of the signal played during the recorder's
    // life, the amount to hold each reader's yield against.
    auto atSpawn = s.playing->heardBy(process.spawnedAt());
    auto atKill = s.playing->heardBy(killAt);
    if (atSpawn && atKill) run.playedMs = testing::millisecondsOf(*atKill - *atSpawn);
    // A reader that cannot open the file still gets an entry, with `opened` false and 0 ms, so the
    // readers stay comparable between runs.
    for (const auto& view : testing::readWithAllReaders(s.out)) {
        ReaderYield yield{view.reader, view.opened, 0};
        if (view.opened)
            yield.signalMs = testing::millisecondsOf(s.playing->index().align(view.samples).matchedFrames);
        run.readers.push_back(yield);
    }
    return run;
}

} // namespace tambrel::compare
