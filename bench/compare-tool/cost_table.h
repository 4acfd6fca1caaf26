// Markdown tables of what the recordings cost: per recorder, its own CPU and
// wake-ups, the server's and the player's CPU over the same window, memory;
// per thread for one recorder; and what the resident memory is made of.
#pragma once

#include "bench/compare-tool/ordinary.h"

#include <string>
#include <vector>

namespace tambrel::compare {

std::string costTable(const std::vector<CostRuns>& runs);
std::string threadTable(const CostRuns& runs);
std::string memoryTable(const std::vector<CostRuns>& runs);

} // namespace tambrel::compare
