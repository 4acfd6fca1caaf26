// A recording on an ordinary desktop: one ordinary player on the output and
// no low-latency client anywhere (no reference reader, no keeper), so the
// server runs at the latency the recorder itself asks for. What it measures
// is the cost; without a reference there is no tail loss to tell.
#pragma once

#include "bench/compare-tool/cost_window.h"
#include "bench/compare-tool/recorders.h"
#include "tests/support/sound_server.h"

#include <cmath>
#include <string>
#include <vector>

namespace tambrel::compare {

struct CostRun {
    std::string problem;
    double readyMs = NAN;
    double stopMs = NAN;
    double cpuSecondsPerMinute = NAN; // whole life, from the exit's resource usage
    double peakRssMiB = NAN;
    double recordedSeconds = NAN;
    bool aligned = false;
    std::int64_t dropped = 0;
    std::int64_t inserted = 0;
    std::int64_t mismatched = 0;
    RunCost cost;
};

struct CostRuns {
    std::string recorder; // "no recorder" for the server and player alone
    std::vector<CostRun> runs;
};

// A recorder of nullptr measures the player and server alone.
CostRun recordOnOrdinaryDesktop(const Recorder* recorder, const std::string& tambrel,
                                const testing::SoundServer& server, double seconds, std::uint64_t seed);

} // namespace tambrel::compare
