// Runs tambrel and its peers in alternation on the same private servers with
// the same kind of signal, and prints the medians side by side.
//
//   tambrel_compare --tambrel <binary> [--rounds N] [--seconds S]
//                   [--kill-after S] [--long-minutes M] [--servers pulseaudio,pipewire]
//                   [--live-events yes|no|only]
#include "bench/compare-tool/live_events.h"
#include "bench/compare-tool/measure.h"
#include "bench/compare-tool/recorders.h"
#include "bench/compare-tool/table.h"
#include "tests/support/sound_server.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace tambrel;
using namespace tambrel::compare;

struct Options {
    std::string tambrel;
    int rounds = 3;
    double seconds = 8;
    double killAfter = 2;
    double longMinutes = 0;
    std::string liveEvents = "yes";
    std::vector<testing::ServerKind> servers = {testing::ServerKind::pulseaudio, testing::ServerKind::pipewire};
};

int usage()
{
    std::cerr << "usage: tambrel_compare --tambrel <binary> [--rounds N] [--seconds S] [--kill-after S] "
                 "[--long-minutes M] [--servers pulseaudio,pipewire] [--live-events yes|no|only]\n";
    return 64;
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (arg == "--tambrel")
            options.tambrel = value;
        else if (arg == "--rounds")
            options.rounds = std::max(1, std::atoi(value.c_str()));
        else if (arg == "--seconds")
            options.seconds = std::max(1.0, std::atof(value.c_str()));
        else if (arg == "--kill-after")
            options.killAfter = std::max(0.5, std::atof(value.c_str()));
        else if (arg == "--long-minutes")
            options.longMinutes = std::max(0.0, std::atof(value.c_str()));
        else if (arg == "--live-events") {
            if (value != "yes" && value != "no" && value != "only")
                return false;
            options.liveEvents = value;
        } else if (arg == "--servers") {
            options.servers.clear();
            std::istringstream list(value);
            for (std::string name; std::getline(list, name, ',');) {
                if (name == "pulseaudio")
                    options.servers.push_back(testing::ServerKind::pulseaudio);
                else if (name == "pipewire")
                    options.servers.push_back(testing::ServerKind::pipewire);
                else
                    return false;
            }
        } else
            return false;
    }
    return !options.tambrel.empty();
}

void runLiveEvents(const Options& options, const std::vector<Recorder>& recorders, std::uint64_t& seed)
{
    for (auto kind : options.servers) {
        std::vector<std::string> names;
        for (const auto& recorder : recorders)
            if (!recorder.pipewireOnly || kind == testing::ServerKind::pipewire)
                names.push_back(recorder.name);
        std::vector<LiveEvent> events;
        for (const auto& event : liveEvents())
            if (!event.pipewireOnly || kind == testing::ServerKind::pipewire)
                events.push_back(event);
        std::vector<std::vector<LiveRun>> runs;
        for (const auto& event : events) {
            std::cerr << testing::nameOf(kind) << ": " << event.name << "\n";
            runs.emplace_back();
            for (const auto& name : names) {
                const Recorder& recorder = *std::find_if(recorders.begin(), recorders.end(),
                                                         [&](const Recorder& x) { return x.name == name; });
                runs.back().push_back(recordThroughEvent(recorder, options.tambrel, kind, event, ++seed));
            }
        }
        std::cout << "\n### Live events on " << testing::nameOf(kind)
                  << (kind == testing::ServerKind::pulseaudio ? " (no low-latency keeper reader)" : "") << "\n\n"
                  << liveEventsTable(names, events, runs);
        std::cout.flush();
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options))
        return usage();
    const auto recorders = allRecorders();
    std::vector<std::pair<std::string, StoppedRun>> longRuns;
    std::uint64_t seed = 1000;
    for (auto kind : options.servers) {
        if (options.liveEvents == "only")
            break;
        auto server = testing::SoundServer::start(kind);
        if (!server) {
            std::cerr << "cannot start " << testing::nameOf(kind) << ": " << server.error().description << "\n";
            return 1;
        }
        std::vector<RecorderRuns> runs;
        for (const auto& recorder : recorders)
            if (!recorder.pipewireOnly || kind == testing::ServerKind::pipewire)
                runs.push_back({recorder.name, {}, {}});
        for (int round = 1; round <= options.rounds; ++round) {
            std::cerr << testing::nameOf(kind) << ": round " << round << " of " << options.rounds << "\n";
            for (auto& r : runs) {
                const Recorder& recorder = *std::find_if(recorders.begin(), recorders.end(),
                                                         [&](const Recorder& x) { return x.name == r.recorder; });
                r.stopped.push_back(recordAndStop(recorder, options.tambrel, **server, options.seconds, ++seed));
                r.killed.push_back(recordAndKill(recorder, options.tambrel, **server, options.killAfter, ++seed));
            }
        }
        std::cout << "\n### " << testing::nameOf(kind) << " (" << options.rounds << " rounds, " << options.seconds
                  << " s recordings, SIGKILL after " << options.killAfter << " s)\n\n"
                  << comparisonTable(runs);
        std::cout.flush();
        if (options.longMinutes > 0) {
            std::cerr << testing::nameOf(kind) << ": long run of " << options.longMinutes << " min\n";
            auto run = recordAndStop(recorders.front(), options.tambrel, **server, options.longMinutes * 60, ++seed);
            if (!run.discontinuities.empty())
                std::cerr << "tambrel on " << testing::nameOf(kind) << " left the signal:" << run.discontinuities
                          << "\n";
            longRuns.emplace_back("tambrel on " + testing::nameOf(kind) + ", " +
                                      std::to_string(static_cast<int>(options.longMinutes)) + " min",
                                  std::move(run));
        }
    }
    if (!longRuns.empty())
        std::cout << "\n### Long runs\n\n" << longRunTable(longRuns);
    if (options.liveEvents != "no")
        runLiveEvents(options, recorders, seed);
    return 0;
}
