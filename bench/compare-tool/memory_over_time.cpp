/*
 * Records for many minutes and follows the recorder's resident memory through /proc, to tell
 * start-up cost from growth with length. A run starts its own server and player, waits for READY,
 * samples at fixed times from then on, and takes a last sample just before SIGTERM. The table then
 * sets the peak of the first minute against the peak at the end. The recorder must also exit with
 * 0 and leave a file that opens, or the run counts as failed.
 */
#include "bench/compare-tool/memory_over_time.h"

#include "bench/compare-tool/measure.h"

#include "tests/support/audio_file.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_signal.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace tambrel::compare {
namespace {

using namespace std::chrono_literals;
using testing::Clock;

// Five seconds divide both 60 and 300, so a sample falls exactly on the end of the first minute
// and on every five-minute mark the table prints. Another period has to keep that.
constexpr auto samplePeriod = 5s;
constexpr long allowanceKiB = 1024;

// VmRSS and VmHWM of a running process; zeros once it is gone.
MemorySample readMemory(pid_t pid, double seconds)
{
    // The zeros stay when the status file is gone, and also for a process that has exited but is
    // not yet reaped, whose status has no Vm lines. The sampling loop takes a peak of 0 as the
    // sign of an early end.
    MemorySample sample{seconds, 0, 0};
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The offset 6 is the length of the label. atol skips the blanks after it and stops at the
        // unit, so "VmRSS:    5120 kB" gives 5120.
        if (line.rfind("VmRSS:", 0) == 0) sample.rssKiB = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) sample.peakKiB = std::atol(line.c_str() + 6);
    }
    return sample;
}

// KiB in, MiB out with two decimals: 1536 becomes "1.50".
std::string mib(long kib)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(kib) / 1024.0);
    return text;
}

} // namespace

MemoryRun recordMemoryOverTime(const std::string& tambrel, testing::ServerKind kind, double minutes,
                               std::uint64_t seed)
{
    MemoryRun run;
    run.server = testing::nameOf(kind);
    run.minutes = minutes;
    auto server = testing::SoundServer::start(kind, testing::ServerOptions{.desktopSinks = true});
    if (!server) {
        run.problem = "cannot start the server: " + server.error().description;
        return run;
    }
    auto dir = testing::TempDir::create("/tmp/tambrel-mem-");
    if (!dir) {
        run.problem = dir.error().description;
        return run;
    }
    // Plays through start-up, the whole recording and the stop.
    const auto samples =
        testing::makeTestSignal(seed, static_cast<std::int64_t>((minutes * 60 + 30) * testing::testRate));
    auto player = testing::Player::start(**server, samples, {}, 0);
    if (!player) {
        run.problem = player.error().description;
        return run;
    }
    const std::string out = (*dir / "recording.caf").string();
    auto spawned =
        testing::ChildProcess::spawn(testing::commandLine({tambrel, "--out", out}, (*server)->environment()));
    if (!spawned) {
        run.problem = spawned.error().description;
        return run;
    }
    auto& process = **spawned;
    auto ready = waitForReady(process, run.problem);
    if (!ready) return run;
    // The length counts from READY, so a slow start does not shorten the stretch over which memory
    // is watched.
    const auto end = *ready + std::chrono::milliseconds(static_cast<long>(minutes * 60'000));
    // Each moment is worked out from READY rather than from the previous wake-up, so the time
    // spent reading does not add up. The end itself is left to the sample after the loop: 10
    // minutes give 119 samples here, at 5 s to 595 s, and one at 600 s.
    for (auto at = *ready + samplePeriod; at < end; at += samplePeriod) {
        std::this_thread::sleep_until(at);
        auto sample = readMemory(process.pid(), std::chrono::duration<double>(at - *ready).count());
        if (sample.peakKiB == 0) {
            run.problem = "tambrel ended early: " + process.stderrText();
            return run;
        }
        // Overwritten by each sample up to and including 60 s, so the latest one stays. A run of
        // exactly one minute keeps the one at 55 s, as the loop ends before 60.
        if (sample.seconds <= 60) run.firstMinutePeakKiB = sample.peakKiB;
        run.samples.push_back(sample);
    }
    std::this_thread::sleep_until(end);
    // Taken before the stop, so memory needed to finish the file does not count as growth.
    const auto last = readMemory(process.pid(), minutes * 60);
    run.samples.push_back(last);
    run.endPeakKiB = last.peakKiB;
    run.endRssKiB = last.rssKiB;
    double stopMs = 0;
    auto exit = stopWithSigterm(process, stopMs, run.problem);
    if (!exit) return run;
    // A non-zero exit fails the run even though its samples are complete; they stay in `samples`
    // and are still listed below the table.
    if (!exit->exitedWith(0)) {
        run.problem = "tambrel ended with " + exit->describe();
        return run;
    }
    const auto view = testing::readWithLibsndfile(out);
    if (!view.opened) {
        run.problem = "file does not open: " + view.error;
        return run;
    }
    run.recordedSeconds = static_cast<double>(view.frames()) / testing::testRate;
    return run;
}

std::string memoryOverTimeTable(const std::vector<MemoryRun>& runs)
{
    std::ostringstream text;
    text << "| server | minutes | recorded, s | VmHWM after 1 min, MiB | VmHWM at the end, MiB | growth, KiB "
            "| VmRSS at the end, MiB | verdict |\n"
         << "|---|---|---|---|---|---|---|---|\n";
    for (const auto& run : runs) {
        if (!run.problem.empty()) {
            text << "| " << run.server << " | " << run.minutes << " | | | | | | failed: " << run.problem
                 << " |\n";
            continue;
        }
        // Both figures are high-water marks, so a rise that was given back before the end still
        // shows. From 8192 to 9000 KiB is 808, within the allowance; exactly 1024 is within it
        // too.
        const long growth = run.endPeakKiB - run.firstMinutePeakKiB;
        char recorded[32];
        std::snprintf(recorded, sizeof recorded, "%.1f", run.recordedSeconds);
        text << "| " << run.server << " | " << run.minutes << " | " << recorded << " | "
             << mib(run.firstMinutePeakKiB) << " | " << mib(run.endPeakKiB) << " | " << growth << " | "
             << mib(run.endRssKiB) << " | "
             << (growth <= allowanceKiB ? "within 1 MiB" : "grew by more than 1 MiB") << " |\n";
    }
    text << "\nVmRSS / VmHWM in MiB every five minutes after READY:\n\n";
    for (const auto& run : runs) {
        text << "- " << run.server << ":";
        // The last sample is recognised by its address and printed whatever its time: a run of 7
        // minutes lists 5 min and 7 min. When it falls on a five-minute mark it is still printed
        // once.
        for (const auto& s : run.samples)
            if (static_cast<long>(s.seconds) % 300 == 0 || &s == &run.samples.back())
                text << " " << static_cast<long>(s.seconds / 60) << " min " << mib(s.rssKiB) << " / "
                     << mib(s.peakKiB) << ";";
        text << "\n";
    }
    return text.str();
}

} // namespace tambrel::compare
