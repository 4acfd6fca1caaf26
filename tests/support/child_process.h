// A child process for tests: spawned with a chosen environment, its standard
// output and error captured with the time each piece arrived, its end and
// resource usage observed without blocking the test.
#pragma once

#include "platform/error.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tambrel::testing {

using Clock = std::chrono::steady_clock;

struct SpawnOptions {
    std::vector<std::string> argv;
    // Added to (or replacing entries of) this process's environment.
    std::map<std::string, std::string> environment;
    std::vector<std::string> unsetEnvironment;
    std::string workingDirectory;
};

inline SpawnOptions commandLine(std::vector<std::string> argv,
                                std::map<std::string, std::string> environment = {})
{
    SpawnOptions options;
    options.argv = std::move(argv);
    options.environment = std::move(environment);
    return options;
}

struct ExitInfo {
    bool exited = false; // false: ended by a signal
    int status = 0;      // exit status, or the signal number
    Clock::time_point at;
    double userSeconds = 0;
    double systemSeconds = 0;

    bool exitedWith(int code) const { return exited && status == code; }
    bool killedBy(int signal) const { return !exited && status == signal; }
    std::string describe() const;
};

// One read from a pipe, as it arrived.
struct OutputChunk {
    Clock::time_point at;
    std::size_t endOffset; // bytes of the stream received up to and including this chunk
};

struct TimedLine {
    Clock::time_point at;
    std::string text; // without its line feed
};

class ChildProcess {
    struct Key {
        explicit Key() = default;
    };

public:
    explicit ChildProcess(Key) {}
    static Result<std::unique_ptr<ChildProcess>> spawn(SpawnOptions options);

    // Kills the child if it still runs and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point spawnedAt() const { return spawnedAt_; }

    // The child's peak resident memory so far (VmHWM), while it runs. The
    // exit's resource usage cannot tell: a spawned child's maximum counts the
    // parent's memory it shared until exec.
    std::optional<long> peakRssKiB() const;

    // Sends a signal unless the child has already been reaped.
    Status signal(int signalNumber);

    // The exit, once it has happened within the timeout.
    std::optional<ExitInfo> waitForExit(std::chrono::milliseconds timeout);
    std::optional<ExitInfo> exitInfo() const;

    // Waits until standard output holds a full line equal to text; gives the
    // time that line arrived.
    std::optional<Clock::time_point> waitForStdoutLine(const std::string& text,
                                                       std::chrono::milliseconds timeout);
    // Waits until standard output has received at least this many bytes.
    bool waitForStdoutBytes(std::size_t count, std::chrono::milliseconds timeout);
    bool waitForStderrText(const std::string& text, std::chrono::milliseconds timeout);

    std::string stdoutText() const;
    std::string stderrText() const;
    std::vector<TimedLine> stdoutLines() const;
    std::vector<TimedLine> stderrLines() const;
    // Standard output bytes received by the given moment.
    std::size_t stdoutBytesBy(Clock::time_point moment) const;
    // Time the standard output byte at this offset arrived.
    std::optional<Clock::time_point> stdoutArrivalOf(std::size_t offset) const;
    // Every read of standard output so far, as it arrived.
    std::vector<OutputChunk> stdoutChunks() const;
    // Time the first byte of standard output arrived.
    std::optional<Clock::time_point> firstStdoutAt() const;

private:
    struct Stream {
        int fd = -1;
        std::string data;
        std::vector<OutputChunk> chunks;
    };

    void monitor();
    bool drain(Stream& stream); // false at end of stream
    void reap();
    static std::vector<TimedLine> linesOf(const Stream& stream);

    pid_t pid_ = -1;
    int pidFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    Clock::time_point spawnedAt_;

    // Guarded by mutex_: written by the monitor thread, read by the test.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Stream out_;
    Stream err_;
    std::optional<ExitInfo> exit_;

    std::thread monitor_;
};

// Runs a command to its end and gives its exit and output.
struct CommandResult {
    ExitInfo exit;
    std::string out;
    std::string err;
    bool ok() const { return exit.exitedWith(0); }
};
Result<CommandResult> runCommand(SpawnOptions options,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace tambrel::testing
