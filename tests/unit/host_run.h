// A host's view of the built binaries, for process tests.
#pragma once

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tambrel::testing {

inline double secondsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// A host's view of a run: the program with arguments and environment, in a
// private folder that goes away with it.
struct HostRun {
    // "@OUT" in an argument becomes the folder's rec.caf, "@MARK" in an
    // environment value its file "reached"; `prepare` runs on the folder
    // before the spawn.
    explicit HostRun(const std::string& program, std::vector<std::string> args = {},
                     std::map<std::string, std::string> env = {}, bool runInDir = false,
                     const std::function<void(const std::filesystem::path&)>& prepare = nullptr)
    {
        auto made = TempDir::create("/tmp/tambrel-proc-");
        if (!made) {
            ADD_FAILURE() << made.error().description;
            return;
        }
        dir.emplace(std::move(*made));
        for (auto& a : args)
            if (a == "@OUT") a = (*dir / "rec.caf").string();
        for (auto& [name, value] : env)
            if (value == "@MARK") value = (*dir / "reached").string();
        if (prepare) prepare(dir->path());
        SpawnOptions options;
        options.argv = {program};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.environment = std::move(env);
        if (runInDir) options.workingDirectory = dir->path().string();
        auto spawned = ChildProcess::spawn(std::move(options));
        if (!spawned) {
            ADD_FAILURE() << spawned.error().description;
            return;
        }
        child = std::move(*spawned);
    }

    // The exit status, or -1 when it ended otherwise or not in time.
    int waitForExit(std::chrono::milliseconds deadline)
    {
        exit = child->waitForExit(deadline);
        return exit && exit->exited ? exit->status : -1;
    }

    std::optional<TempDir> dir;
    std::unique_ptr<ChildProcess> child;
    std::optional<ExitInfo> exit;
};

// True once the process reads all the signals from a signalfd, i.e. its
// start-up has routed the stop requests to its main loop. (Its signal mask
// would not tell: threads are started with every signal blocked for a moment.)
inline bool waitForRoutedSignals(pid_t pid, const std::vector<int>& signals,
                                 std::chrono::milliseconds deadline)
{
    const auto routed = [&] {
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", error)) {
            std::ifstream info(entry.path());
            for (std::string row; std::getline(info, row);) {
                if (row.rfind("sigmask:", 0) != 0) continue;
                const unsigned long long mask = std::stoull(row.substr(8), nullptr, 16);
                bool all = true;
                for (int s : signals)
                    all = all && ((mask >> (s - 1)) & 1ull);
                if (all) return true;
            }
        }
        return false;
    };
    return waitFor(routed, deadline);
}

} // namespace tambrel::testing
