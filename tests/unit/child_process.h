// Runs a program as a host would: its own pipes for standard output and
// error, signals on demand, and an exit status waited for with a deadline.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tambrel::testing {

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    // Starts `program` with `args` in `workingDir` (empty: ours), with the
    // environment plus `extraEnv`.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& extraEnv = {}, const std::string& workingDir = {});
    ~ChildProcess();  // kills and reaps it if still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point startedAt() const { return startedAt_; }
    // Waits until standard output holds `line` as a whole line.
    bool waitForLine(const std::string& line, std::chrono::milliseconds deadline);
    // Waits until the process has handlers installed for every one of the signals.
    bool waitForCaughtSignals(const std::vector<int>& signals, std::chrono::milliseconds deadline);
    void signal(int signalNumber) const;
    // The exit status (or 128 + signal), or nothing by the deadline.
    std::optional<int> waitForExit(std::chrono::milliseconds deadline);
    Clock::time_point exitedAt() const { return exitedAt_; }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    void pump(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
    std::optional<int> status_;
    Clock::time_point startedAt_, exitedAt_;
};

} // namespace tambrel::testing
