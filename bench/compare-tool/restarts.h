// Sound-server restarts under a tambrel recording: the server is killed, kept
// down, started again on the same sockets, and each stretch of signal is
// placed in the file against a reference recorder on its own server. The
// other recorders end with the server, so only tambrel is measured.
#pragma once

#include "tests/support/sound_server.h"

#include <chrono>
#include <string>
#include <vector>

namespace tambrel::compare {

struct RestartScenario {
    std::string name;
    std::vector<std::chrono::milliseconds> outages; // how long the server stays down, one per restart
};

std::vector<RestartScenario> restartScenarios();

struct RestartRun {
    std::string problem;                 // empty when the run could be measured
    std::vector<double> reconnectMs;     // from the server answering again to tambrel's stream on it
    std::vector<double> timelineErrorMs; // each later stretch's place in the file less the time it played at
    std::vector<double> missedMs;        // audio played after each restart that the file lacks
};

RestartRun recordThroughRestarts(const std::string& tambrel, testing::ServerKind kind,
                                 const RestartScenario& scenario, std::uint64_t seed);

// One row per scenario: reconnect time, timeline error (worst), audio missed.
std::string restartsTable(const std::vector<RestartScenario>& scenarios, const std::vector<RestartRun>& runs);

} // namespace tambrel::compare
