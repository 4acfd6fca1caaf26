// Medians of the runs, side by side per recorder, as a Markdown table.
#pragma once

#include "bench/compare-tool/measure.h"

#include <map>
#include <string>
#include <vector>

namespace tambrel::compare {

struct RecorderRuns {
    std::string recorder;
    std::vector<StoppedRun> stopped;
    std::vector<KilledRun> killed;
};

// The head of a table with a column per recorder, and its rule line.
std::string tableHead(const std::vector<std::string>& recorders);
// A table cell: the value with `decimals` places, or a dash when unmeasured.
std::string number(double value, int decimals);
// The median of the measured values (NaN ones left out); NaN when none is.
double median(std::vector<double> values);

std::string comparisonTable(const std::vector<RecorderRuns>& runs);
std::string longRunTable(const std::vector<std::pair<std::string, StoppedRun>>& runs);

} // namespace tambrel::compare
