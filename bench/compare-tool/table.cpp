/*
 * Turns the measurements of benchmark runs into Markdown tables. In the comparison table most rows
 * pick one field from each run without a problem, reduce the values with the median and print the
 * result, a NaN passing through to become a dash. Frame counts are summed over the runs instead,
 * and the kill rows come from what each reader made of the killed runs' files. Runs with a problem
 * stay out of the cells and are named below that table, while the long-run table shows the problem
 * in the row itself.
 */
#include "bench/compare-tool/table.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>

namespace tambrel::compare {

std::string tableHead(const std::vector<std::string>& recorders)
{
    std::string head = "| median of runs |";
    for (const auto& name : recorders)
        head += " " + name + " |";
    head += "\n|---|";
    // One rule cell per recorder after the label column's own: two recorders give |---|---|---|.
    for (std::size_t i = 0; i < recorders.size(); ++i)
        head += "---|";
    return head + "\n";
}

std::string number(double value, int decimals)
{
    // NaN stands for "not measured" throughout; without this test the cell would read "nan".
    if (std::isnan(value)) return "–";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double median(std::vector<double> values)
{
    // NaN compares false with everything, which breaks the ordering std::sort relies on, so it has
    // to go first. The vector is a copy, and the caller's order stays as it was.
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
                 values.end());
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    // 4, 1, 3 sorts to 1, 3, 4 and gives 3; 1, 2, 4, 9 gives (2 + 4) / 2 = 3.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

namespace {

std::string medianOf(const RecorderRuns& runs, const std::function<double(const StoppedRun&)>& field,
                     int decimals)
{
    std::vector<double> values;
    for (const auto& run : runs.stopped)
        if (run.problem.empty()) values.push_back(field(run));
    // If every run had a problem the list is empty, the median is NaN and the cell is a dash.
    return number(median(values), decimals);
}

// Sums, not medians, so a single run that lost frames shows even when the others were exact.
std::string exactness(const std::vector<StoppedRun>& runs)
{
    std::int64_t mismatched = 0, dropped = 0, inserted = 0;
    int measured = 0;
    for (const auto& run : runs) {
        if (!run.problem.empty()) continue;
        ++measured;
        mismatched += run.mismatched + run.stray;
        dropped += run.dropped;
        inserted += run.inserted;
    }
    // Keeps "nothing measured" apart from a measured 0 / 0 / 0.
    if (measured == 0) return "–";
    return std::to_string(mismatched) + " / " + std::to_string(dropped) + " / " + std::to_string(inserted);
}

// Two of three files opened with 9000 and 9500 ms of signal, 10000 ms played in each run: "opens
// 2/3, 9.25 of 10.00 s". The played median also takes in runs whose file this reader could not
// open.
std::string afterKill(const RecorderRuns& runs, const std::string& reader)
{
    int opened = 0;
    int total = 0;
    std::vector<double> yielded;
    std::vector<double> played;
    for (const auto& run : runs.killed) {
        if (!run.problem.empty()) continue;
        played.push_back(run.playedMs);
        for (const auto& view : run.readers) {
            if (view.reader != reader) continue;
            ++total;
            if (view.opened) {
                ++opened;
                yielded.push_back(view.signalMs);
            }
        }
    }
    if (total == 0) return "–";
    if (opened == 0) return "does not open (0/" + std::to_string(total) + ")";
    return "opens " + std::to_string(opened) + "/" + std::to_string(total) + ", " +
           number(median(yielded) / 1000, 2) + " of " + number(median(played) / 1000, 2) + " s";
}

// Each entry starts with its own newline, so the text can follow the heading's colon directly; an
// empty result means no heading either.
std::string problems(const RecorderRuns& runs)
{
    std::string text;
    for (const auto& run : runs.stopped)
        if (!run.problem.empty()) text += "\n  - " + runs.recorder + ": " + run.problem;
    for (const auto& run : runs.killed)
        if (!run.problem.empty()) text += "\n  - " + runs.recorder + " (killed): " + run.problem;
    return text;
}

} // namespace

std::string comparisonTable(const std::vector<RecorderRuns>& runs)
{
    std::vector<std::string> names;
    for (const auto& r : runs)
        names.push_back(r.recorder);
    std::ostringstream out;
    out << tableHead(names);
    // Walks the recorders in the same order as the names given to the head, which keeps cells
    // under their columns.
    auto row = [&](const std::string& name, const std::function<std::string(const RecorderRuns&)>& cell) {
        out << "| " << name << " |";
        for (const auto& r : runs)
            out << " " << cell(r) << " |";
        out << "\n";
    };
    row("spawn → READY, ms", [](const RecorderRuns& r) {
        return medianOf(
            r, [](const StoppedRun& s) { return s.readyMs; }, 1);
    });
    row("first-sample lag, ms", [](const RecorderRuns& r) {
        return medianOf(
            r, [](const StoppedRun& s) { return s.firstSampleLagMs; }, 1);
    });
    // Negative losses become 0 in each run before the median: -4 and 2 give 1.0, not -1.0.
    row("tail loss at SIGTERM, ms", [](const RecorderRuns& r) {
        return medianOf(
            r, [](const StoppedRun& s) { return std::max(0.0, s.tailLossMs); }, 1);
    });
    row("stop (SIGTERM → exit), ms", [](const RecorderRuns& r) {
        return medianOf(
            r, [](const StoppedRun& s) { return s.stopMs; }, 1);
    });
    row("CPU s per recorded minute", [](const RecorderRuns& r) {
        return medianOf(
            r, [](const StoppedRun& s) { return s.cpuSecondsPerMinute; }, 3);
    });
    row("peak RSS (VmHWM at the stop), MiB", [](const RecorderRuns& r) {
        return medianOf(
            r, [](const StoppedRun& s) { return s.peakRssMiB; }, 1);
    });
    row("mismatched / dropped / inserted frames (all runs)",
        [](const RecorderRuns& r) { return exactness(r.stopped); });
    // These names must equal the readers' names in the runs exactly, or the row shows dashes.
    for (const char* reader : {"libsndfile", "ffmpeg", "sox"})
        row(std::string("after SIGKILL: ") + reader,
            [reader](const RecorderRuns& r) { return afterKill(r, reader); });
    std::string notes;
    for (const auto& r : runs)
        notes += problems(r);
    if (!notes.empty()) out << "\nRuns that could not be measured:" << notes << "\n";
    return out.str();
}

std::string longRunTable(const std::vector<std::pair<std::string, StoppedRun>>& runs)
{
    std::ostringstream out;
    out << "| long run | recorded, s | mismatched / dropped / inserted | reference recorder's faults | "
           "faults against the reference | tail loss, ms "
           "| CPU s per minute | peak RSS, MiB |\n|---|---|---|---|---|---|---|---|\n";
    for (const auto& [name, run] : runs) {
        if (!run.problem.empty()) {
            // The problem takes the second cell and six empty ones fill the row up to the head's
            // eight columns.
            out << "| " << name << " | " << run.problem << " | | | | | | |\n";
            continue;
        }
        out << "| " << name << " | " << number(run.recordedSeconds, 1) << " | " << exactness({run}) << " | "
            << run.referenceFaults << " | " << run.faultsAgainstReference << " | "
            << number(std::max(0.0, run.tailLossMs), 1) << " | " << number(run.cpuSecondsPerMinute, 3)
            << " | " << number(run.peakRssMiB, 1) << " |\n";
    }
    return out.str();
}

} // namespace tambrel::compare
