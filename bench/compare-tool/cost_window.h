// The cost of one recording to the whole machine: the recorder, the sound
// server, the player and any low-latency client, sampled over the same window.
#pragma once

#include "bench/compare-tool/cost.h"
#include "tests/support/child_process.h"
#include "tests/support/sound_server.h"

#include <vector>

namespace tambrel::compare {

struct RunCost {
    WindowCost recorder;
    WindowCost server; // every process of the server (pipewire, wireplumber, pipewire-pulse)
    WindowCost player;
    WindowCost lowLatencyClients; // the reference reader and the harness's keeper, when present
    MemoryParts memory;           // the recorder's, at the window's end

    // Recorder, server and player, in CPU ms per minute of the window.
    double perMinute(const WindowCost& part) const { return part.cpuMs / (part.seconds / 60.0); }
    double wholeSystemPerMinute() const;
};

class CostWindow {
public:
    // A recorder pid of 0 measures the server and player alone.
    CostWindow(pid_t recorder, const testing::SoundServer& server, std::vector<pid_t> players,
               std::vector<pid_t> lowLatencyClients);
    RunCost close() const;

private:
    struct Group {
        std::vector<ProcessSample> before;
    };
    static Group open(const std::vector<pid_t>& pids);
    static WindowCost closeGroup(const Group& group, double seconds);

    pid_t recorder_;
    testing::Clock::time_point openedAt_;
    Group recorderGroup_, serverGroup_, playerGroup_, clientGroup_;
};

} // namespace tambrel::compare
