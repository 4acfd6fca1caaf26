/*
 * Measures what recording costs while one ordinary player is on the output, or what the player and
 * server cost alone when no recorder is given. The signal is indexed and started first and given
 * time to settle; then the recorder is spawned, a cost window is held open for the asked time, and
 * the recorder is stopped. The file is read only afterwards, to relate CPU time to recorded audio
 * and to count faults.
 */
#include "bench/compare-tool/ordinary.h"

#include "bench/compare-tool/measure.h"

#include "tests/support/audio_file.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <thread>

namespace tambrel::compare {
using namespace std::chrono_literals;

CostRun recordOnOrdinaryDesktop(const Recorder* recorder, const std::string& tambrel,
                                const testing::SoundServer& server, double seconds, std::uint64_t seed)
{
    CostRun run;
    auto dir = testing::TempDir::create("/tmp/tambrel-cmp-");
    if (!dir) {
        run.problem = dir.error().description;
        return run;
    }
    // The 12 s on top have to cover the settling, the recorder's start-up and its stop, because
    // the same playback runs through all of them.
    const auto samples =
        testing::makeTestSignal(seed, static_cast<std::int64_t>((seconds + 12) * testing::testRate));
    const testing::SignalIndex index(samples);
    // An ordinary player: the server's default latency, as paplay asks.
    auto player = testing::Player::start(server, samples, {}, 0);
    if (!player) {
        run.problem = player.error().description;
        return run;
    }
    // Let the player's stream settle into its steady state first.
    std::this_thread::sleep_for(1500ms);
    const auto window = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    // The baseline: process id 0 takes the recorder's place in the window, and only `cost` is
    // filled in. The other figures keep their defaults.
    if (!recorder) {
        CostWindow costs(0, server, {(*player)->pid()}, {});
        std::this_thread::sleep_for(window);
        run.cost = costs.close();
        return run;
    }

    const std::string out = (*dir / ("recording" + recorder->extension)).string();
    auto spawned = testing::ChildProcess::spawn(
        testing::commandLine(recorder->command(tambrel, server, out), recorder->withEnvironment(server)));
    if (!spawned) {
        run.problem = spawned.error().description;
        return run;
    }
    auto& process = **spawned;
    // The window opens at the later of two moments, a second after the spawn and READY. READY at
    // 0.3 s opens it at 1 s; READY at 2 s opens it at 2 s.
    auto windowStart = process.spawnedAt() + 1s;
    if (recorder->printsReady) {
        auto ready = waitForReady(process, run.problem);
        if (!ready) return run;
        run.readyMs = msBetween(process.spawnedAt(), *ready);
        windowStart = std::max(windowStart, *ready);
    }
    // Start-up is not what an hour of recording costs.
    std::this_thread::sleep_until(windowStart);
    CostWindow costs(process.pid(), server, {(*player)->pid()}, {});
    // Plain sleeping decides the length here, since no reference reader runs that could tell how
    // much was heard.
    std::this_thread::sleep_for(window);
    run.cost = costs.close();
    // Asked for before SIGTERM, so the peak belongs to recording and not to closing the file.
    if (auto peak = process.peakRssKiB()) run.peakRssMiB = static_cast<double>(*peak) / 1024.0;

    auto exit = stopWithSigterm(process, run.stopMs, run.problem);
    if (!exit) return run;
    const auto view = testing::readWithLibsndfile(out);
    if (!view.opened) {
        run.problem = "file does not open: " + view.error;
        return run;
    }
    run.recordedSeconds = static_cast<double>(view.frames()) / testing::testRate;
    if (run.recordedSeconds > 0)
        run.cpuSecondsPerMinute = (exit->userSeconds + exit->systemSeconds) / (run.recordedSeconds / 60.0);
    const auto alignment = index.align(view.samples);
    // A signal that is not found is no `problem` here: the cost was measured all the same, so only
    // the flag tells that the counts below are not to be read.
    run.aligned = alignment.found;
    run.dropped = alignment.droppedFrames;
    run.inserted = alignment.insertedFrames;
    // Stray frames are folded into the mismatched ones, so this count is not the same as
    // `mismatched` of a StoppedRun.
    run.mismatched = alignment.mismatchedFrames + alignment.strayFrames;
    return run;
}

} // namespace tambrel::compare
