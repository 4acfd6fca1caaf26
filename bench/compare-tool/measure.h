// One recording by one recorder on a private server, and what it cost.
#pragma once

#include "bench/compare-tool/cost_window.h"
#include "bench/compare-tool/recorders.h"
#include "tests/support/child_process.h"
#include "tests/support/sound_server.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tambrel::compare {

struct StoppedRun {
    std::string problem; // empty when the run could be measured
    double readyMs = NAN;
    double firstSampleLagMs = NAN;
    double tailLossMs = NAN;
    double stopMs = NAN;
    double cpuSecondsPerMinute = NAN;
    double peakRssMiB = NAN;
    double recordedSeconds = NAN;
    std::int64_t mismatched = 0;
    std::int64_t dropped = 0;
    std::int64_t inserted = 0;
    std::int64_t stray = 0;
    // The same count for the reference recorder over its whole recording:
    // faults there are the server's or the player's, not the recorder's.
    std::int64_t referenceFaults = 0;
    // The file's faults the reference does not share (see
    // testing::ReferenceComparison): the recorder's own doing.
    std::int64_t faultsAgainstReference = 0;
    std::string discontinuities; // where the file left the signal, for the log
    RunCost cost;                // from a second after spawn to the stop
};

struct ReaderYield {
    std::string reader;
    bool opened = false;
    double signalMs = 0; // audio of the played signal the reader gets back
};

struct KilledRun {
    std::string problem;
    double playedMs = NAN; // played between spawn and kill
    std::vector<ReaderYield> readers;
};

// Milliseconds from one moment of the test clock to another.
inline double msBetween(testing::Clock::time_point from, testing::Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The line READY within 15 s: when it came, or nothing with `problem` set.
std::optional<testing::Clock::time_point> waitForReady(testing::ChildProcess& process, std::string& problem);

// SIGTERM and the exit within 20 s (SIGKILL after that): the exit, with
// `stopMs` from the signal to it, or nothing with `problem` set.
std::optional<testing::ExitInfo> stopWithSigterm(testing::ChildProcess& process, double& stopMs,
                                                 std::string& problem);

StoppedRun recordAndStop(const Recorder& recorder, const std::string& tambrel,
                         const testing::SoundServer& server, double seconds, std::uint64_t seed);
KilledRun recordAndKill(const Recorder& recorder, const std::string& tambrel,
                        const testing::SoundServer& server, double seconds, std::uint64_t seed);

} // namespace tambrel::compare
