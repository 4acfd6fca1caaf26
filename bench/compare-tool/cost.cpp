/*
 * Turns counters from /proc into costs. A sample of a process lists the CPU time and context
 * switches of each thread so far; costBetween() subtracts two such samples of one process, and
 * sumOf() merges the results of several processes. NaN stands for "not measured" along that path,
 * so a vanished process is skipped instead of counted as free. memoryOf() works apart from this:
 * it reads smaps once and puts each mapping into exactly one of the memoryCategories().
 */
#include "bench/compare-tool/cost.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tambrel::compare {
namespace {

// A file that cannot be opened gives an empty string, not an error. sampleProcess() relies on this
// to notice a thread that has ended.
std::string firstLineOf(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The key must stand at the start of the line, so "voluntary_ctxt_switches" does not match the
// "nonvoluntary_ctxt_switches" line. stoull skips the blanks after the colon. A missing file or
// key gives 0.
std::uint64_t statusField(const std::filesystem::path& status, const std::string& key)
{
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
    return 0;
}

// glibc reserves each secondary malloc arena as a 64 MiB-aligned region.
constexpr std::uint64_t arenaAlignment = 64ull << 20;

// The leading slash ties the match to the start of a file name, and digits after ".so" do not
// matter.
bool isCxxRuntime(const std::string& path)
{
    for (const char* name : {"/libstdc++.so", "/libgcc_s.so", "/libm.so"})
        if (path.find(name) != std::string::npos) return true;
    return false;
}

} // namespace

ProcessSample sampleProcess(pid_t pid)
{
    ProcessSample sample;
    sample.pid = pid;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    // With ec set, opening the directory of a process that is gone gives an empty range, so the
    // sample comes back without tasks.
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        TaskSample task;
        try {
            task.tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
            std::istringstream schedstat(firstLineOf(entry.path() / "schedstat"));
            if (!(schedstat >> task.cpuNs)) continue; // the thread ended while we looked
            task.sleeps = statusField(entry.path() / "status", "voluntary_ctxt_switches");
            task.preempted = statusField(entry.path() / "status", "nonvoluntary_ctxt_switches");
        } catch (const std::exception&) {
            continue;
        }
        // Read after the counters: a thread that ends just before this line keeps its numbers but
        // gets an empty name.
        task.name = task.tid == pid ? "main" : firstLineOf(entry.path() / "comm");
        sample.tasks.push_back(task);
    }
    // A thread inherits its creator's name unless it sets one: tell such
    // threads apart by their order of creation (tids rise).
    std::sort(sample.tasks.begin(), sample.tasks.end(),
              [](const TaskSample& a, const TaskSample& b) { return a.tid < b.tid; });
    // Three threads called "worker" become "worker", "worker #2" and "worker #3". costBetween()
    // uses these names as map keys, so without the suffix their costs would run together.
    std::map<std::string, int> seen;
    for (auto& task : sample.tasks)
        if (const int n = ++seen[task.name]; n > 1) task.name += " #" + std::to_string(n);
    return sample;
}

// Returns a cost whose figures are all NaN when the process was gone at the second sample or the
// window has no length.
WindowCost costBetween(const ProcessSample& before, const ProcessSample& after, double seconds)
{
    WindowCost cost;
    // Written as a negated comparison so that a NaN duration is refused along with zero and
    // negative ones.
    if (after.tasks.empty() || !(seconds > 0)) return cost;
    cost.seconds = seconds;
    cost.cpuMs = 0;
    double wakeups = 0;
    for (const auto& task : after.tasks) {
        // Matched by tid, not by name: the "#2" suffix is given anew in each sample and moves to
        // another thread when an earlier one of that name ends.
        auto earlier = std::find_if(before.tasks.begin(), before.tasks.end(),
                                    [&](const TaskSample& t) { return t.tid == task.tid; });
        const TaskSample zero;
        const TaskSample& from = earlier != before.tasks.end() ? *earlier : zero;
        // The subtraction is done on unsigned integers, before the conversion, and needs a later
        // counter that is not below the earlier one. From 10,000,000 to 12,500,000 ns is 2.5 ms.
        const double cpuMs = static_cast<double>(task.cpuNs - from.cpuNs) / 1e6;
        const double woke = static_cast<double>(task.sleeps - from.sleeps);
        auto& thread = cost.byThread[task.name];
        ++thread.threads;
        thread.cpuMs += cpuMs;
        thread.wakeupsPerSecond += woke / seconds;
        cost.cpuMs += cpuMs;
        wakeups += woke;
    }
    cost.wakeupsPerSecond = wakeups / seconds;
    return cost;
}

// An empty list, or one with only unmeasured parts, gives a total that is still NaN. The first
// measured part switches the total to zero before anything is added, since adding to NaN would
// stay NaN.
WindowCost sumOf(const std::vector<WindowCost>& parts)
{
    WindowCost total;
    for (const auto& part : parts) {
        if (std::isnan(part.cpuMs)) continue;
        if (std::isnan(total.cpuMs)) {
            total.cpuMs = 0;
            total.wakeupsPerSecond = 0;
            // Taken once and not added up, because the parts are meant to cover the same window:
            // 30 ms and 12 ms over 10 s make 42 ms over 10 s, not over 20 s.
            total.seconds = part.seconds;
        }
        total.cpuMs += part.cpuMs;
        total.wakeupsPerSecond += part.wakeupsPerSecond;
        for (const auto& [name, thread] : part.byThread) {
            auto& sum = total.byThread[name];
            sum.threads += thread.threads;
            sum.cpuMs += thread.cpuMs;
            sum.wakeupsPerSecond += thread.wakeupsPerSecond;
        }
    }
    return total;
}

// memoryOf() picks entries by position, so a change to this order must be made to its indexes as
// well.
const std::vector<std::string>& memoryCategories()
{
    static const std::vector<std::string> categories = {
        "the program's own file",  "C++ runtime (libstdc++, libgcc_s, libm)",
        "other shared libraries",  "heap (main malloc arena)",
        "secondary malloc arenas", "thread stacks",
        "main thread stack",       "other anonymous memory"};
    return categories;
}

MemoryParts memoryOf(pid_t pid)
{
    MemoryParts parts;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    // If the link cannot be read, exe is empty and no mapping counts as the program's own file.
    const std::string exe = std::filesystem::read_symlink(proc + "/exe", ec).string();
    std::ifstream in(proc + "/smaps");

    struct Mapping {
        std::uint64_t start = 0, end = 0;
        std::string perms, path;
        long rssKiB = 0;
    };
    std::vector<Mapping> mappings;
    for (std::string line; std::getline(in, line);) {
        // A mapping starts with a line such as "7f00-7f10 rw-p ...", where the first character
        // that is not a lower-case hex digit is the dash. Detail lines such as "Rss:" begin with a
        // capital letter and fail that test.
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash != std::string::npos && space != std::string::npos && dash < space &&
            line.find_first_not_of("0123456789abcdef") == dash) {
            Mapping m;
            m.start = std::stoull(line.substr(0, dash), nullptr, 16);
            m.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
            std::istringstream fields(line.substr(space + 1));
            std::string offset, device, inode;
            fields >> m.perms >> offset >> device >> inode;
            // Takes the rest of the line, since a path may contain spaces. For an anonymous
            // mapping nothing is left and the path stays empty.
            std::getline(fields >> std::ws, m.path);
            mappings.push_back(m);
        } else if (line.rfind("Rss:", 0) == 0 && !mappings.empty()) {
            // Belongs to the latest mapping line read; stol stops at the unit after the number.
            mappings.back().rssKiB = std::stol(line.substr(4));
        }
    }

    const auto& names = memoryCategories();
    // Enters each category with 0, so a reader can tell "none resident" from "never measured",
    // where the map is empty.
    for (const auto& name : names)
        parts.kib[name] = 0;
    // The first matching test wins, so the order matters: the program's own path also begins with
    // a slash and must be tested before the libraries.
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        const auto& m = mappings[i];
        std::string category;
        if (!m.path.empty() && m.path == exe)
            category = names[0];
        else if (!m.path.empty() && m.path[0] == '/')
            category = isCxxRuntime(m.path) ? names[1] : names[2];
        else if (m.path == "[heap]")
            category = names[3];
        else if (m.path == "[stack]")
            category = names[6];
        else if (m.path.empty() && m.perms.rfind("rw", 0) == 0 && m.start % arenaAlignment == 0) {
            // 64 MiB is 0x4000000, so a mapping at 0x7f5c14000000 counts as an arena and one at
            // 0x7f5c15000000 does not.
            category = names[4];
            ++parts.mallocArenas;
        } else if (m.path.empty() && m.perms.rfind("rw", 0) == 0 && i > 0 && mappings[i - 1].end == m.start &&
                   mappings[i - 1].perms.rfind("---", 0) == 0 &&
                   mappings[i - 1].end - mappings[i - 1].start == 4096 && m.end - m.start >= (1u << 20)) {
            // A thread's stack sits right above its one-page guard.
            category = names[5];
            // smaps lists mappings by rising address, so the entry before this one is its lower
            // neighbour. The guard page itself falls into the last category, as does a writable
            // mapping under 1 MiB above such a guard.
            ++parts.threadStacks;
        } else
            category = names[7];
        parts.kib[category] += m.rssKiB;
        parts.totalKiB += m.rssKiB;
    }
    return parts;
}

} // namespace tambrel::compare
