// Live events side by side: each recorder records the signal while the
// server's graph or devices change, and the file is lined up against what
// played. PulseAudio runs without the harness's keeper reader, as a desktop's
// sound card does.
#pragma once

#include "bench/compare-tool/recorders.h"
#include "tests/support/sound_server.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tambrel::compare {

struct LiveEvent {
    std::string name;
    bool pipewireOnly = false;
};

std::vector<LiveEvent> liveEvents();

struct LiveRun {
    std::string problem;       // empty when the run could be measured
    std::int64_t dropped = 0;  // played frames missing from the file
    std::int64_t inserted = 0; // frames in the file that never played
    bool followed = true;      // the signal goes on after the event
};

LiveRun recordThroughEvent(const Recorder& recorder, const std::string& tambrel, testing::ServerKind kind,
                           const LiveEvent& event, std::uint64_t seed);

// One row per event, a "dropped / inserted" column per recorder.
std::string liveEventsTable(const std::vector<std::string>& recorders, const std::vector<LiveEvent>& events,
                            const std::vector<std::vector<LiveRun>>& runs);

} // namespace tambrel::compare
