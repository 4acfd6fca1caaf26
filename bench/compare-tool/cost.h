// What a running process costs the machine, read from /proc while it runs:
// CPU time and wake-ups per thread over a window, and what its resident
// memory is made of.
#pragma once

#include <sys/types.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tambrel::compare {

// One thread at one moment.
struct TaskSample {
    pid_t tid = 0;
    std::string name; // "main" for the first thread, else its comm; "comm #2" for a second of that name
    std::uint64_t cpuNs = 0;  // schedstat: time spent on a CPU
    std::uint64_t sleeps = 0; // voluntary context switches: each one is a later wake-up
    std::uint64_t preempted = 0;
};

struct ProcessSample {
    pid_t pid = 0;
    std::vector<TaskSample> tasks; // empty when the process is gone
};

ProcessSample sampleProcess(pid_t pid);

struct ThreadCost {
    int threads = 0; // threads of this name seen in the window
    double cpuMs = 0;
    double wakeupsPerSecond = 0;
};

// The difference between two samples of the same process. A thread that
// began inside the window counts from zero; one that ended inside it is lost
// (the per-process total from the exit's resource usage covers it).
struct WindowCost {
    double seconds = NAN;
    double cpuMs = NAN;
    double wakeupsPerSecond = NAN;
    std::map<std::string, ThreadCost> byThread;
};

WindowCost costBetween(const ProcessSample& before, const ProcessSample& after, double seconds);
// Several processes as one (a server made of several processes).
WindowCost sumOf(const std::vector<WindowCost>& parts);

// Resident memory by what it holds, in KiB, from /proc/<pid>/smaps.
struct MemoryParts {
    std::map<std::string, long> kib; // category -> resident KiB
    long totalKiB = 0;
    int mallocArenas = 0; // secondary arenas (the main one lives in [heap])
    int threadStacks = 0;
};

MemoryParts memoryOf(pid_t pid);

// The categories memoryOf() uses, in the order tables show them.
const std::vector<std::string>& memoryCategories();

} // namespace tambrel::compare
