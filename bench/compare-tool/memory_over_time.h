// A long recording by tambrel with one ordinary player on the output the whole
// time, its resident memory sampled as it goes: whether anything grows with
// the length of the recording.
#pragma once

#include "tests/support/sound_server.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tambrel::compare {

struct MemorySample {
    double seconds = 0; // since READY
    long rssKiB = 0;    // VmRSS
    long peakKiB = 0;   // VmHWM
};

struct MemoryRun {
    std::string server;
    std::string problem; // empty when the run could be measured
    std::vector<MemorySample> samples;
    double minutes = 0;
    double recordedSeconds = NAN; // the file's frames, read back by libsndfile
    long firstMinutePeakKiB = 0;  // VmHWM one minute after READY
    long endPeakKiB = 0;          // VmHWM just before the stop
    long endRssKiB = 0;
};

// Starts its own server of `kind`, so runs on both kinds can go at once.
MemoryRun recordMemoryOverTime(const std::string& tambrel, testing::ServerKind kind, double minutes,
                               std::uint64_t seed);

// The peak at the end against the first minute's, with a verdict against the
// 1 MiB allowance, and the samples every five minutes.
std::string memoryOverTimeTable(const std::vector<MemoryRun>& runs);

} // namespace tambrel::compare
