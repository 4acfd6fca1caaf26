/*
 * Measures four groups of processes over one window. The constructor samples them and keeps the
 * results; close() samples the same pids again, subtracts, and sums within each group. The
 * processes must still be alive at close(), since one that has ended adds nothing.
 */
#include "bench/compare-tool/cost_window.h"

namespace tambrel::compare {
namespace {

// Only exact names count, so the harness's own helper processes stay out of the server's share.
std::vector<pid_t> serverPids(const testing::SoundServer& server)
{
    std::vector<pid_t> pids;
    for (const auto& process : server.processes())
        if (process.name == "pulseaudio" || process.name == "pipewire" || process.name == "pipewire-pulse" ||
            process.name == "wireplumber")
            pids.push_back(process.pid);
    return pids;
}

std::vector<pid_t> keeperPids(const testing::SoundServer& server)
{
    std::vector<pid_t> pids;
    for (const auto& process : server.processes())
        if (process.name.rfind("keepalive-", 0) == 0 && process.running()) pids.push_back(process.pid);
    return pids;
}

} // namespace

// An unmeasured part is skipped so that it does not turn the sum into NaN. The low-latency clients
// are left out.
double RunCost::wholeSystemPerMinute() const
{
    double total = 0;
    for (const auto* part : {&recorder, &server, &player})
        if (!std::isnan(part->cpuMs)) total += perMinute(*part);
    return total;
}

CostWindow::CostWindow(pid_t recorder, const testing::SoundServer& server, std::vector<pid_t> players,
                       std::vector<pid_t> lowLatencyClients)
    : recorder_(recorder), openedAt_(testing::Clock::now())
{
    // The keepers join the caller's clients in the by-value parameter; the caller's list is
    // untouched.
    for (pid_t keeper : keeperPids(server))
        lowLatencyClients.push_back(keeper);
    if (recorder_ > 0) recorderGroup_ = open({recorder_});
    serverGroup_ = open(serverPids(server));
    playerGroup_ = open(players);
    clientGroup_ = open(lowLatencyClients);
}

CostWindow::Group CostWindow::open(const std::vector<pid_t>& pids)
{
    Group group;
    for (pid_t pid : pids)
        group.before.push_back(sampleProcess(pid));
    return group;
}

WindowCost CostWindow::closeGroup(const Group& group, double seconds)
{
    std::vector<WindowCost> parts;
    for (const auto& before : group.before)
        parts.push_back(costBetween(before, sampleProcess(before.pid), seconds));
    return sumOf(parts);
}

RunCost CostWindow::close() const
{
    // The clock is read before the second samples, just as openedAt_ is set before the first, so
    // the time spent sampling shifts both ends alike.
    const double seconds = std::chrono::duration<double>(testing::Clock::now() - openedAt_).count();
    RunCost cost;
    if (recorder_ > 0) {
        cost.recorder = closeGroup(recorderGroup_, seconds);
        cost.memory = memoryOf(recorder_);
    }
    cost.server = closeGroup(serverGroup_, seconds);
    cost.player = closeGroup(playerGroup_, seconds);
    cost.lowLatencyClients = closeGroup(clientGroup_, seconds);
    return cost;
}

} // namespace tambrel::compare
