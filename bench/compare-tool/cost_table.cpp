/*
 * Lays out measured runs as Markdown text. A Row is a function from one recorder's runs to the
 * text of one cell; table() calls it for each row and recorder, so costTable() and memoryTable()
 * only have to list their rows. threadTable() writes its own layout, because its rows are the
 * threads of a single recorder. Numeric cells come from medians over the runs without a problem,
 * and table() names the other runs below the grid.
 */
#include "bench/compare-tool/cost_table.h"

#include "bench/compare-tool/table.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>

namespace tambrel::compare {
namespace {

// A run with a problem is left out entirely, since its fields may still hold their defaults. If no
// run is left, median() gets an empty list.
double medianOf(const CostRuns& runs, const std::function<double(const CostRun&)>& field)
{
    std::vector<double> values;
    for (const auto& run : runs.runs)
        if (run.problem.empty()) values.push_back(field(run));
    return median(values);
}

using Row = std::function<std::string(const CostRuns&)>;

// The cells of a line follow the order of runs, the same order that gives the headings, so columns
// and names stay in step.
std::string table(const std::vector<CostRuns>& runs, const std::vector<std::pair<std::string, Row>>& rows)
{
    std::vector<std::string> names;
    for (const auto& r : runs)
        names.push_back(r.recorder);
    std::ostringstream out;
    out << tableHead(names);
    for (const auto& [name, cell] : rows) {
        out << "| " << name << " |";
        for (const auto& r : runs)
            out << " " << cell(r) << " |";
        out << "\n";
    }
    // One line for each failed run, so that a reader sees which medians rest on fewer runs.
    // Without failures the notes are left out.
    std::string notes;
    for (const auto& r : runs)
        for (const auto& run : r.runs)
            if (!run.problem.empty()) notes += "\n  - " + r.recorder + ": " + run.problem;
    if (!notes.empty()) out << "\nRuns that could not be measured:" << notes << "\n";
    return out.str();
}

// Wraps a getter for one run into a cell for all runs of a recorder. The getter is moved into the
// returned function, which is called later, from table().
Row cell(std::function<double(const CostRun&)> field, int decimals)
{
    return [field = std::move(field), decimals](const CostRuns& r) {
        return number(medianOf(r, field), decimals);
    };
}

// Adds up the frame counts over the runs instead of taking a median, so a fault in a single run
// still shows.
std::string exactness(const CostRuns& r)
{
    std::int64_t mismatched = 0, dropped = 0, inserted = 0;
    int measured = 0, lost = 0;
    for (const auto& run : r.runs) {
        if (!run.problem.empty() || std::isnan(run.recordedSeconds)) continue;
        ++measured;
        // Without an alignment the counts say nothing, so the run is only counted as lost. With
        // runs of 0 / 480 / 0 and 0 / 0 / 0 and a third not aligned, the cell reads "0 / 480 / 0
        // (signal not found in 1)".
        if (!run.aligned) {
            ++lost;
            continue;
        }
        mismatched += run.mismatched;
        dropped += run.dropped;
        inserted += run.inserted;
    }
    // A dash, because "0 / 0 / 0" would claim a perfect recording where nothing was compared.
    if (measured == 0) return "–";
    std::string text =
        std::to_string(mismatched) + " / " + std::to_string(dropped) + " / " + std::to_string(inserted);
    if (lost > 0) text += " (signal not found in " + std::to_string(lost) + ")";
    return text;
}

} // namespace

// The per-minute rows scale the window up: 50 ms of CPU over 10 s show as 300. The last row passes
// exactness directly, as it already has the form of a Row.
std::string costTable(const std::vector<CostRuns>& runs)
{
    return table(runs,
                 {
                     {"recorder CPU, ms per recorded minute",
                      cell([](const CostRun& r) { return r.cost.perMinute(r.cost.recorder); }, 0)},
                     {"recorder wake-ups per second",
                      cell([](const CostRun& r) { return r.cost.recorder.wakeupsPerSecond; }, 0)},
                     {"server CPU meanwhile, ms per minute",
                      cell([](const CostRun& r) { return r.cost.perMinute(r.cost.server); }, 0)},
                     {"player CPU meanwhile, ms per minute",
                      cell([](const CostRun& r) { return r.cost.perMinute(r.cost.player); }, 0)},
                     {"**whole system** (recorder + server + player), ms per minute",
                      cell([](const CostRun& r) { return r.cost.wholeSystemPerMinute(); }, 0)},
                     {"low-latency clients (reference, keeper), ms per minute",
                      cell([](const CostRun& r) { return r.cost.perMinute(r.cost.lowLatencyClients); }, 0)},
                     {"recorder CPU over its whole life, s per recorded minute",
                      cell([](const CostRun& r) { return r.cpuSecondsPerMinute; }, 3)},
                     {"peak RSS (VmHWM), MiB", cell([](const CostRun& r) { return r.peakRssMiB; }, 1)},
                     {"spawn → READY, ms", cell([](const CostRun& r) { return r.readyMs; }, 1)},
                     {"stop (SIGTERM → exit), ms", cell([](const CostRun& r) { return r.stopMs; }, 1)},
                     {"mismatched / dropped / inserted frames (all runs)", exactness},
                 });
}

std::string threadTable(const CostRuns& runs)
{
    // Collected over the runs first, because a thread may show up in some runs and not in others.
    // The set also gives the rows a fixed, sorted order.
    std::set<std::string> names;
    for (const auto& run : runs.runs)
        for (const auto& [name, thread] : run.cost.recorder.byThread)
            names.insert(name);
    std::ostringstream out;
    out << "| " << runs.recorder
        << ", thread | threads | CPU, ms per minute | wake-ups per second |\n|---|---|---|---|\n";
    for (const auto& name : names) {
        std::vector<double> cpu, wakeups;
        int threads = 0;
        for (const auto& run : runs.runs) {
            if (!run.problem.empty()) continue;
            auto found = run.cost.recorder.byThread.find(name);
            if (found == run.cost.recorder.byThread.end()) {
                // A good run without this thread counts as zero cost, so that each name is judged
                // over the same number of runs. A thread seen once in three runs, at 30 ms, gives
                // the list 30, 0, 0.
                cpu.push_back(0);
                wakeups.push_back(0);
                continue;
            }
            // The largest count in a good run, unlike the two medians beside it.
            threads = std::max(threads, found->second.threads);
            // The same scaling as RunCost::perMinute(): 25 ms in a 10 s window become 150 ms per
            // minute.
            cpu.push_back(found->second.cpuMs / (run.cost.recorder.seconds / 60.0));
            wakeups.push_back(found->second.wakeupsPerSecond);
        }
        out << "| " << name << " | " << threads << " | " << number(median(cpu), 1) << " | "
            << number(median(wakeups), 1) << " |\n";
    }
    return out.str();
}

std::string memoryTable(const std::vector<CostRuns>& runs)
{
    std::vector<std::pair<std::string, Row>> rows;
    // The rows follow memoryCategories(), so a category added there shows up here without further
    // change. Each getter keeps its own copy of the name.
    for (const auto& category : memoryCategories())
        rows.push_back({category + ", KiB", cell(
                                                [category](const CostRun& r) {
                                                    // The category is missing only if memoryOf() never
                                                    // filled the map, as in a window without a recorder;
                                                    // NAN keeps that apart from a true 0 KiB.
                                                    auto found = r.cost.memory.kib.find(category);
                                                    return found == r.cost.memory.kib.end()
                                                               ? NAN
                                                               : static_cast<double>(found->second);
                                                },
                                                0)});
    rows.push_back({"resident now (sum of the above), KiB",
                    cell([](const CostRun& r) { return static_cast<double>(r.cost.memory.totalKiB); }, 0)});
    // Turned from MiB into KiB to compare with the row above: 1.5 MiB show as 1536.
    rows.push_back({"peak (VmHWM), KiB", cell([](const CostRun& r) { return r.peakRssMiB * 1024; }, 0)});
    // A pair of counts has no median, so the first run without a problem speaks for the recorder.
    rows.push_back({"secondary malloc arenas / thread stacks", [](const CostRuns& r) {
                        for (const auto& run : r.runs)
                            if (run.problem.empty())
                                return std::to_string(run.cost.memory.mallocArenas) + " / " +
                                       std::to_string(run.cost.memory.threadStacks);
                        return std::string("–");
                    }});
    return table(runs, rows);
}

} // namespace tambrel::compare
