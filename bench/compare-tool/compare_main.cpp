// Runs tambrel and its peers in alternation on the same private servers with
// the same kind of signal, and prints the medians side by side.
//
//   tambrel_compare --tambrel <binary> [--rounds N] [--seconds S]
//                   [--kill-after S] [--long-minutes M] [--servers pulseaudio,pipewire]
//                   [--conditions ordinary,low-latency] [--variants on] [--only tambrel,parecord]
//                   [--live-events yes|no|only] [--memory-minutes M]
//                   [--force-quantum N] [--restarts yes|no|only]
//
// "--restarts": tambrel through sound-server restarts (restarts.h); "only"
// runs nothing else.
// "--memory-minutes M": only tambrel, one M-minute recording on each server at
// once with an ordinary player, its resident memory sampled every 5 s.
//
// "low-latency": a reference reader at 10 ms on the monitor (and on PulseAudio
// the harness's keeper), which makes the server run small quanta for
// everyone; tail loss and first-sample lag are measured against it.
// --force-quantum holds the PipeWire graph at N frames there, so the tail is
// also measured at a large quantum.
// "ordinary": one ordinary player and no low-latency client anywhere; only
// what the recording costs, READY and the stop are measured.
#include "bench/compare-tool/cost_table.h"
#include "bench/compare-tool/live_events.h"
#include "bench/compare-tool/measure.h"
#include "bench/compare-tool/memory_over_time.h"
#include "bench/compare-tool/recorders.h"
#include "bench/compare-tool/restarts.h"
#include "bench/compare-tool/table.h"
#include "tests/support/sound_server.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tambrel;
using namespace tambrel::compare;

// What one invocation runs. As the defaults stand, both servers go through both conditions, then
// the live events and the restarts; the variants, the long run and the memory run have to be asked
// for.
struct Options {
    std::string tambrel;
    int rounds = 3;
    double seconds = 8;
    double killAfter = 2;
    // Zero means no long run. Above zero, one more tambrel recording follows the low-latency
    // rounds on each server.
    double longMinutes = 0;
    // Zero means the usual comparison. Above zero, the memory run takes the place of everything
    // else, whatever the other options say.
    double memoryMinutes = 0;
    // "only" drops the rounds on the servers but not the restarts, which follow their own option.
    std::string liveEvents = "yes";
    std::string restarts = "yes";
    std::vector<testing::ServerKind> servers = {testing::ServerKind::pulseaudio,
                                                testing::ServerKind::pipewire};
    bool ordinary = true;
    bool lowLatency = true;
    bool variants = false;
    std::vector<std::string> only; // recorder names; empty: all
    int forceQuantum = 0;          // PipeWire, low-latency condition; 0: the graph's choice
};

// Returns the status for main to pass on: 64, the customary one for a wrong command line and the
// one runApp uses too.
int usage()
{
    std::cerr << "usage: tambrel_compare --tambrel <binary> [--rounds N] [--seconds S] [--kill-after S] "
                 "[--long-minutes M] [--servers pulseaudio,pipewire] [--conditions ordinary,low-latency] "
                 "[--variants on] [--only tambrel,parecord] [--live-events yes|no|only] [--memory-minutes M] "
                 "[--force-quantum N] [--restarts yes|no|only]\n";
    return 64;
}

// Reads the arguments as name and value pairs, in order. A false return can leave options half
// filled, so the caller must not use them then. A repeated option replaces its earlier value,
// except --only, whose names add up.
bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A name in last place has no value, so the whole command line is refused; this also keeps
        // the read of argv[++i] below in range.
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        // atoi and atof give 0 for text that is no number, and the lower bounds then apply:
        // "--rounds x" means 1 round and "--kill-after x" means 0.5 s. The bound of 1 for
        // --memory-minutes also means that giving the option at all selects the memory run.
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
        else if (arg == "--memory-minutes")
            options.memoryMinutes = std::max(1.0, std::atof(value.c_str()));
        else if (arg == "--restarts") {
            if (value != "yes" && value != "no" && value != "only") return false;
            options.restarts = value;
        } else if (arg == "--live-events") {
            if (value != "yes" && value != "no" && value != "only") return false;
            options.liveEvents = value;
        } else if (arg == "--servers") {
            // The list replaces the default pair instead of adding to it. Its order is the order
            // of the runs, and a server named twice is measured twice.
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
        } else if (arg == "--conditions") {
            // Both conditions go off first, so the ones named are the only ones left on:
            // "ordinary" alone turns low-latency off.
            options.ordinary = options.lowLatency = false;
            std::istringstream list(value);
            for (std::string name; std::getline(list, name, ',');) {
                if (name == "ordinary")
                    options.ordinary = true;
                else if (name == "low-latency")
                    options.lowLatency = true;
                else
                    return false;
            }
        } else if (arg == "--variants")
            options.variants = value == "on";
        else if (arg == "--force-quantum")
            options.forceQuantum = std::max(0, std::atoi(value.c_str()));
        else if (arg == "--only") {
            // Names are only collected here; main matches them against the recorders, since which
            // ones exist also depends on --variants.
            std::istringstream list(value);
            for (std::string name; std::getline(list, name, ',');)
                options.only.push_back(name);
        } else
            return false;
    }
    // The binary under test is the one option without a default.
    return !options.tambrel.empty();
}

// Where tambrel's time goes, thread by thread (and the native PipeWire
// capture's, beside it).
std::string tambrelThreads(const std::vector<CostRuns>& runs)
{
    std::string text;
    // rfind from position 0 can match only at the very start, so this tests for a prefix: every
    // recorder whose name begins with "pw native" gets a thread table beside tambrel's.
    for (const auto& r : runs)
        if (r.recorder == "tambrel" || r.recorder.rfind("pw native", 0) == 0) {
            text += "\n";
            text += threadTable(r);
        }
    return text;
}

// The low-latency rounds in the shape of the cost tables.
CostRuns costRunsOf(const RecorderRuns& runs)
{
    // Only the stopped runs are carried over, one cost run for each and in the same order; the
    // killed ones play no part in the cost.
    CostRuns costs{runs.recorder, {}};
    for (const auto& stopped : runs.stopped) {
        CostRun run;
        run.problem = stopped.problem;
        run.readyMs = stopped.readyMs;
        run.stopMs = stopped.stopMs;
        run.cpuSecondsPerMinute = stopped.cpuSecondsPerMinute;
        run.peakRssMiB = stopped.peakRssMiB;
        run.recordedSeconds = stopped.recordedSeconds;
        // A stopped run has no alignment flag of its own here: an empty problem text counts as
        // aligned.
        run.aligned = stopped.problem.empty();
        // The cost table has one column of wrong samples for two counts: 3 mismatched and 2 stray
        // give 5.
        run.mismatched = stopped.mismatched + stopped.stray;
        run.dropped = stopped.dropped;
        run.inserted = stopped.inserted;
        run.cost = stopped.cost;
        costs.runs.push_back(std::move(run));
    }
    return costs;
}

// One ordinary player, no low-latency client: a fresh server with sinks as a
// desktop's, each recorder in turn, and the player and server alone.
bool ordinaryDesktop(testing::ServerKind kind, const std::vector<Recorder>& recorders,
                     const std::vector<Recorder>& variants, const Options& options, std::uint64_t& seed)
{
    // One server serves all rounds of this condition. It belongs to this function, so it is gone
    // before main starts the one for the low-latency rounds.
    auto server = testing::SoundServer::start(kind, testing::ServerOptions{.desktopSinks = true});
    if (!server) {
        std::cerr << "cannot start " << testing::nameOf(kind) << ": " << server.error().description << "\n";
        return false;
    }
    // The null entry is the baseline, player and server with no recorder. The others point into
    // the caller's lists, which must stay unchanged while this runs.
    std::vector<const Recorder*> used = {nullptr};
    for (const auto* list : {&recorders, &variants})
        for (const auto& recorder : *list)
            if (!recorder.pipewireOnly || kind == testing::ServerKind::pipewire) used.push_back(&recorder);
    // runs[i] collects the results of used[i]; both keep this order to the end.
    std::vector<CostRuns> runs;
    for (const auto* recorder : used)
        runs.push_back({recorder ? recorder->name : "no recorder", {}});
    // Each round takes every entry once, so a slow change in the machine's load is spread over all
    // of them instead of falling on one recorder. Each recording gets the next seed, and the
    // caller's counter moves on with it: four entries starting from 1000 use 1001 to 1004 in the
    // first round.
    for (int round = 1; round <= options.rounds; ++round) {
        std::cerr << testing::nameOf(kind) << ", ordinary desktop: round " << round << " of "
                  << options.rounds << "\n";
        for (std::size_t i = 0; i < used.size(); ++i)
            runs[i].runs.push_back(
                recordOnOrdinaryDesktop(used[i], options.tambrel, **server, options.seconds, ++seed));
    }
    // The baseline is left out of the memory table, having no recorder whose memory could be
    // shown.
    std::vector<CostRuns> memory;
    for (const auto& r : runs)
        if (r.recorder != "no recorder") memory.push_back(r);
    // Results go to standard output and progress to standard error, so the tables can be
    // redirected to a file on their own.
    std::cout << "\n### " << testing::nameOf(kind) << ", ordinary desktop (" << options.rounds << " rounds, "
              << options.seconds << " s measured from a second after spawn)\n\n"
              << costTable(runs) << tambrelThreads(runs) << "\nResident memory at the end of the window:\n\n"
              << memoryTable(memory);
    std::cout.flush();
    return true;
}

// Takes every event through every recorder that can run on the server and prints one table per
// server. No running server is passed along, only its kind, so these runs do not depend on the
// servers main starts.
void runLiveEvents(const Options& options, const std::vector<Recorder>& recorders, std::uint64_t& seed)
{
    for (auto kind : options.servers) {
        std::vector<std::string> names;
        for (const auto& recorder : recorders)
            if (!recorder.pipewireOnly || kind == testing::ServerKind::pipewire)
                names.push_back(recorder.name);
        std::vector<LiveEvent> events;
        for (const auto& event : liveEvents())
            if (!event.pipewireOnly || kind == testing::ServerKind::pipewire) events.push_back(event);
        // Indexed by event first, then by recorder, in the order of events and names; the table
        // gets all three and relies on that order.
        std::vector<std::vector<LiveRun>> runs;
        for (const auto& event : events) {
            std::cerr << testing::nameOf(kind) << ": " << event.name << "\n";
            runs.emplace_back();
            for (const auto& name : names) {
                // The search cannot miss, because names was filled from this same list; the result
                // is therefore dereferenced unchecked.
                const Recorder& recorder = *std::find_if(recorders.begin(), recorders.end(),
                                                         [&](const Recorder& x) { return x.name == name; });
                runs.back().push_back(recordThroughEvent(recorder, options.tambrel, kind, event, ++seed));
            }
        }
        std::cout << "\n### Live events on " << testing::nameOf(kind)
                  << (kind == testing::ServerKind::pulseaudio ? " (no low-latency keeper reader)" : "")
                  << "\n\n"
                  << liveEventsTable(names, events, runs);
        std::cout.flush();
    }
}

// Only tambrel goes through the restarts, so neither the recorder list nor --only has a say here.
void runRestarts(const Options& options, std::uint64_t& seed)
{
    for (auto kind : options.servers) {
        std::vector<RestartRun> runs;
        // The runs are matched to their scenarios by position, so restartScenarios() must give the
        // same order here and in the table below. The seeds lie ten apart: from 3000, the first
        // scenario gets 3010 and the second 3020.
        for (const auto& scenario : restartScenarios()) {
            std::cerr << testing::nameOf(kind) << ": " << scenario.name << "\n";
            runs.push_back(recordThroughRestarts(options.tambrel, kind, scenario, seed += 10));
        }
        std::cout << "\n### Sound-server restarts on " << testing::nameOf(kind) << " (tambrel)\n\n"
                  << restartsTable(restartScenarios(), runs);
        std::cout.flush();
    }
}

// One long recording per server, all at once to save wall time.
int runMemoryOverTime(const Options& options)
{
    // Sized before any thread starts: each thread writes its own element, so no lock is needed,
    // and the vector never moves its elements under them.
    std::vector<MemoryRun> runs(options.servers.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < options.servers.size(); ++i) {
        std::cerr << testing::nameOf(options.servers[i]) << ": " << options.memoryMinutes
                  << " min recording, memory sampled\n";
        // The index is captured by value because the loop changes it while the threads run. The
        // rest can be references, since all threads are joined before this function returns. The
        // seeds are 2000 for the first server, 2001 for the second.
        threads.emplace_back([&, i] {
            runs[i] =
                recordMemoryOverTime(options.tambrel, options.servers[i], options.memoryMinutes, 2000 + i);
        });
    }
    // The results may be read only after the last join.
    for (auto& thread : threads)
        thread.join();
    std::cout << "\n### Resident memory over a " << options.memoryMinutes << " min recording\n\n"
              << memoryOverTimeTable(runs);
    return 0;
}

} // namespace

// Picks the mode, then runs the stages in order: the rounds on each server, the long-run table,
// live events, restarts. Returns 64 for a command line it cannot use and 1 when a server cannot be
// started or set up, which ends the run there. A recording that had a problem does not change the
// status.
int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) return usage();
    // Asked before the restarts, so the memory run wins when both are given.
    if (options.memoryMinutes > 0) return runMemoryOverTime(options);
    // Leaves before the recorder lists are made, so --only is not looked at in this mode.
    if (options.restarts == "only") {
        std::uint64_t seed = 3000;
        runRestarts(options, seed);
        return 0;
    }
    auto recorders = allRecorders();
    auto variants = options.variants ? variantRecorders() : std::vector<Recorder>{};
    // An empty list means no filter; without this check it would match nothing and erase every
    // recorder.
    if (!options.only.empty())
        for (auto* list : {&recorders, &variants})
            std::erase_if(*list, [&](const Recorder& r) {
                return std::find(options.only.begin(), options.only.end(), r.name) == options.only.end();
            });
    // Also reached by naming a variant in --only without "--variants on": the variants are then
    // not in the lists, and nothing is left to run.
    if (recorders.empty() && variants.empty()) return usage();
    std::vector<std::pair<std::string, StoppedRun>> longRuns;
    // One counter runs through all the stages below by reference, so no two of these recordings
    // are started with the same seed.
    std::uint64_t seed = 1000;
    for (auto kind : options.servers) {
        // Leaves the loop before any server is started; live events and restarts still follow
        // below.
        if (options.liveEvents == "only") break;
        if (options.ordinary && !ordinaryDesktop(kind, recorders, variants, options, seed)) return 1;
        if (!options.lowLatency) continue;
        // A second server, apart from the ordinary one, kept for all rounds of this condition and
        // for the long run after them.
        auto server = testing::SoundServer::start(kind);
        if (!server) {
            std::cerr << "cannot start " << testing::nameOf(kind) << ": " << server.error().description
                      << "\n";
            return 1;
        }
        // PulseAudio has no graph to hold, so the option changes nothing there. The call returns
        // an error or nothing; going on after an error would print figures under a heading that
        // names the wrong quantum.
        if (options.forceQuantum > 0 && kind == testing::ServerKind::pipewire) {
            if (auto error = (*server)->forceQuantum(options.forceQuantum)) {
                std::cerr << "cannot force the quantum: " << error->description << "\n";
                return 1;
            }
        }
        std::vector<Recorder> used;
        for (const auto* list : {&recorders, &variants})
            for (const auto& recorder : *list)
                if (!recorder.pipewireOnly || kind == testing::ServerKind::pipewire) used.push_back(recorder);
        // Parallel to used, as in ordinaryDesktop: runs[i] holds the stopped and the killed
        // recordings of used[i].
        std::vector<RecorderRuns> runs;
        for (const auto& recorder : used)
            runs.push_back({recorder.name, {}, {}});
        for (int round = 1; round <= options.rounds; ++round) {
            std::cerr << testing::nameOf(kind) << ", low-latency client present: round " << round << " of "
                      << options.rounds << "\n";
            for (std::size_t i = 0; i < used.size(); ++i) {
                runs[i].stopped.push_back(
                    recordAndStop(used[i], options.tambrel, **server, options.seconds, ++seed));
                // The variants are there for what they cost, not for what survives a kill.
                if (i < recorders.size())
                    runs[i].killed.push_back(
                        recordAndKill(used[i], options.tambrel, **server, options.killAfter, ++seed));
            }
        }
        std::cout << "\n### " << testing::nameOf(kind) << ", low-latency client present (" << options.rounds
                  << " rounds, " << options.seconds << " s recordings, SIGKILL after " << options.killAfter
                  << " s"
                  << (options.forceQuantum > 0 && kind == testing::ServerKind::pipewire
                          ? ", graph held at " + std::to_string(options.forceQuantum) + " frames"
                          : "")
                  << ")\n\n"
                  << comparisonTable(runs);
        // These figures come from the stopped recordings just compared; nothing is recorded again
        // for them.
        std::vector<CostRuns> costs;
        for (const auto& r : runs)
            costs.push_back(costRunsOf(r));
        std::cout << "\nWhat it cost, from a second after spawn to the stop:\n\n"
                  << costTable(costs) << tambrelThreads(costs);
        std::cout.flush();
        // Needs tambrel at the front of the filtered list: with "--only parecord" there is no long
        // run, whatever --long-minutes says.
        if (options.longMinutes > 0 && !recorders.empty() && recorders.front().name == "tambrel") {
            std::cerr << testing::nameOf(kind) << ": long run of " << options.longMinutes << " min\n";
            // Minutes become seconds here, so 30 asks for 1800 s. The server is still the one from
            // the rounds, with any forced quantum in place.
            auto run =
                recordAndStop(recorders.front(), options.tambrel, **server, options.longMinutes * 60, ++seed);
            // The places where the signal broke off go to standard error with the progress lines,
            // beside the table printed at the end.
            if (!run.discontinuities.empty())
                std::cerr << "tambrel on " << testing::nameOf(kind)
                          << " left the signal:" << run.discontinuities << "\n";
            longRuns.emplace_back("tambrel on " + testing::nameOf(kind) + ", " +
                                      std::to_string(static_cast<int>(options.longMinutes)) + " min",
                                  std::move(run));
        }
    }
    // Collected over all servers and printed once, so the long runs can be read side by side.
    if (!longRuns.empty()) std::cout << "\n### Long runs\n\n" << longRunTable(longRuns);
    // By now the loop's servers are gone. Live events get the recorders without the variants.
    if (options.liveEvents != "no") runLiveEvents(options, recorders, seed);
    if (options.restarts != "no") runRestarts(options, seed);
    return 0;
}
