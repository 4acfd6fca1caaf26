/*
 * Runs a program with its output on pipes and records what it writes, when that arrives and how it
 * ends. spawn sets up the pipes, the process and a monitor thread, which polls the pipes and a
 * pidfd, stores output through drain and the exit through reap. Both store under mutex_ and notify
 * changed_, on which the waiting calls sleep; the other readers take the same mutex and return
 * copies. The destructor kills a child that still runs, stops and joins the thread, and then
 * closes the descriptors. runCommand packs these steps into one call.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

// Declared outside the namespace, so that it names the C library's variable.
extern char** environ;

namespace tambrel::testing {
namespace {

// For failures that come with no errno; posixError serves the others.
Error spawnError(const std::string& what)
{
    return Error{"tambrel.testing", 1, what};
}

// A pidfd becomes readable when the process ends, so one poll can wait for the exit and the output
// together. Returns -1 with errno set on failure.
int openPidFd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

double seconds(const timeval& tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Starts from this process's environment, then removes, then sets. A name in both lists therefore
// ends up set, and the map leaves one entry per name.
std::vector<std::string> mergedEnvironment(const SpawnOptions& options)
{
    std::map<std::string, std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text = *entry;
        // The first equals sign ends the name, so a value may contain others.
        auto eq = text.find('=');
        if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& name : options.unsetEnvironment)
        merged.erase(name);
    for (const auto& [name, value] : options.environment)
        merged[name] = value;
    std::vector<std::string> result;
    for (const auto& [name, value] : merged)
        result.push_back(name + "=" + value);
    return result;
}

// Owns a spawn attribute and file-action set for the length of one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    // A copy would destroy the same actions and attributes twice.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Closes its descriptor when it goes out of scope, so the early returns in spawn leak nothing; -1
// means it holds none.
struct Fd {
    int fd = -1;
    explicit Fd(int value = -1) : fd(value) {}
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Hands the descriptor to the caller and leaves -1 behind, so the destructor does not close
    // it.
    int release() { return std::exchange(fd, -1); }
};

} // namespace

// status holds the exit code or the signal number, depending on exited.
std::string ExitInfo::describe() const
{
    if (exited) return "exit status " + std::to_string(status);
    return std::string("killed by signal ") + std::to_string(status) + " (" + ::strsignal(status) + ")";
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(SpawnOptions options)
{
    // argv[0] is used below as the program and in the error text.
    if (options.argv.empty()) return spawnError("no command to spawn");

    std::array<int, 2> outPipe{};
    std::array<int, 2> errPipe{};
    std::array<int, 2> wakePipe{};
    // O_CLOEXEC keeps these ends out of other programs started meanwhile. A stray copy of a write
    // end would hold off the end of file that drain waits for. The dup2 copies on 1 and 2 do not
    // carry the flag and stay open in the child.
    if (::pipe2(outPipe.data(), O_CLOEXEC) != 0) return posixError(errno, "pipe");
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe.data(), O_CLOEXEC) != 0) return posixError(errno, "pipe");
    Fd errRead(errPipe[0]), errWrite(errPipe[1]);
    // Non-blocking, so that the destructor's write cannot hang.
    if (::pipe2(wakePipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) return posixError(errno, "pipe");
    Fd wakeRead(wakePipe[0]), wakeWrite(wakePipe[1]);

    SpawnSetup setup;
    // The child reads end of file at once instead of waiting on the test runner's input.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, outWrite.fd, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, errWrite.fd, 2);
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory.c_str());
    // The test runner may ignore or block signals; the child starts clean.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    // Without these flags posix_spawn ignores the mask and the default set given above.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The pointers lead into options.argv and envStrings, which must stay alive and unchanged
    // until the spawn returns. Both arrays end with a null pointer.
    std::vector<char*> argv;
    for (auto& arg : options.argv)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = mergedEnvironment(options);
    std::vector<char*> envp;
    for (auto& entry : envStrings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    auto child = std::make_unique<ChildProcess>(Key{});
    // Taken before the spawn, so the time the start itself takes is included.
    child->spawnedAt_ = Clock::now();
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data());
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) return posixError(rc, "spawn " + options.argv[0]);
    child->pid_ = pid;
    child->pidFd_ = openPidFd(pid);
    if (child->pidFd_ < 0) {
        // Kept now because kill and waitpid may overwrite errno.
        int saved = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // The child is already reaped, so the destructor must not signal this pid, which may soon
        // belong to another process.
        child->pid_ = -1;
        return posixError(saved, "pidfd_open");
    }
    ::fcntl(outRead.fd, F_SETFL, O_NONBLOCK);
    ::fcntl(errRead.fd, F_SETFL, O_NONBLOCK);
    // The descriptors change owner before the thread starts, as monitor reads them without the
    // lock.
    child->out_.fd = outRead.release();
    child->err_.fd = errRead.release();
    child->wakeRead_ = wakeRead.release();
    child->wakeWrite_ = wakeWrite.release();
    // outWrite/errWrite close here: only the child holds the write ends.
    child->monitor_ = std::thread([raw = child.get()] { raw->monitor(); });
    return child;
}

ChildProcess::~ChildProcess()
{
    // Skipped if the spawn failed or its child was already reaped there; no monitor thread was
    // started then.
    if (pid_ > 0) {
        {
            // The inner block frees the mutex before the join below. During the wait changed_
            // releases it, which lets the monitor store the exit.
            std::unique_lock lock(mutex_);
            if (!exit_) ::kill(pid_, SIGKILL); // not reaped yet, so the pid is still this child's
            changed_.wait_for(lock, std::chrono::seconds(10), [&] { return exit_.has_value(); });
        }
        // Wakes the monitor even if a process started by the child still holds a pipe open;
        // without the byte the join could wait as long as that process lives.
        char byte = 0;
        [[maybe_unused]] auto written = ::write(wakeWrite_, &byte, 1);
    }
    // The thread must be gone before its descriptors close, or it could poll numbers that have
    // been given to other files.
    if (monitor_.joinable()) monitor_.join();
    for (int fd : {out_.fd, err_.fd, pidFd_, wakeRead_, wakeWrite_})
        if (fd >= 0) ::close(fd);
}

// Reads until the pipe is empty and returns whether it is still open: true on EAGAIN, false at end
// of file or on another error. It needs a non-blocking descriptor, else the last read would stall
// the monitor.
bool ChildProcess::drain(Stream& stream)
{
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
        if (n > 0) {
            auto now = Clock::now();
            std::lock_guard lock(mutex_);
            stream.data.append(buffer, static_cast<std::size_t>(n));
            // endOffset is the stream's total size after this piece: pieces of 5 and 3 bytes get 5
            // and 8. The time is that of the read, not of the child's write.
            stream.chunks.push_back({now, stream.data.size()});
            changed_.notify_all();
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN;
    }
}

void ChildProcess::reap()
{
    int status = 0;
    rusage usage{};
    // WNOHANG returns 0 if the child has not ended, and exit_ then stays empty. wait4 is used
    // because it also reports the child's CPU times.
    pid_t got = ::wait4(pid_, &status, WNOHANG, &usage);
    if (got != pid_) return;
    ExitInfo info;
    info.at = Clock::now();
    info.exited = WIFEXITED(status);
    info.status = info.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    info.userSeconds = seconds(usage.ru_utime);
    info.systemSeconds = seconds(usage.ru_stime);
    std::lock_guard lock(mutex_);
    exit_ = info;
    changed_.notify_all();
}

void ChildProcess::monitor()
{
    bool outOpen = true;
    bool errOpen = true;
    bool running = true;
    for (;;) {
        // Rebuilt each round without the finished sources; a pipe at end of file would be ready
        // every time and make the loop spin.
        std::vector<pollfd> fds;
        fds.push_back({wakeRead_, POLLIN, 0});
        if (running) fds.push_back({pidFd_, POLLIN, 0});
        if (outOpen) fds.push_back({out_.fd, POLLIN, 0});
        if (errOpen) fds.push_back({err_.fd, POLLIN, 0});
        if (!running && !outOpen && !errOpen) return;
        int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        for (const auto& p : fds) {
            if (!p.revents) continue;
            // The wake pipe comes first in the list, so a stop takes effect before any output that
            // is ready in the same round.
            if (p.fd == wakeRead_) return;
            if (p.fd == out_.fd)
                outOpen = drain(out_);
            else if (p.fd == err_.fd)
                errOpen = drain(err_);
            else if (p.fd == pidFd_) {
                // Everything the child wrote is in the pipes by now.
                if (outOpen) outOpen = drain(out_);
                if (errOpen) errOpen = drain(err_);
                // Comes after both drains, so whoever sees exit_ set also finds the output the
                // child left. The pidfd stands before the pipes in the list, so a pipe ready in
                // the same round is drained again, which just picks up what has come since.
                reap();
                std::lock_guard lock(mutex_);
                // If reap collected nothing, the pidfd stays in the next round's list.
                running = !exit_.has_value();
            }
        }
    }
}

std::optional<long> ChildProcess::peakRssKiB() const
{
    std::lock_guard lock(mutex_); // not reaped, so the pid is still the child's
    if (exit_) return std::nullopt;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    // "VmHWM:" has 6 characters; atol skips the blanks after it and stops before the unit, so
    // "VmHWM:  5120 kB" gives 5120.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return std::nullopt;
}

Status ChildProcess::signal(int signalNumber)
{
    std::lock_guard lock(mutex_);
    // Once the exit is recorded the pid may belong to another process.
    if (exit_) return spawnError("process " + std::to_string(pid_) + " has already ended");
    if (::kill(pid_, signalNumber) != 0) return posixError(errno, "kill");
    // An empty Status means success.
    return std::nullopt;
}

// Returns empty on timeout and leaves the child running; an exit already recorded is returned at
// once.
std::optional<ExitInfo> ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return exit_.has_value(); });
    return exit_;
}

std::optional<ExitInfo> ChildProcess::exitInfo() const
{
    std::lock_guard lock(mutex_);
    return exit_;
}

// The caller must hold mutex_. A line counts once its newline has arrived, so unfinished text at
// the end is left out, and its time is that of the piece that brought the newline.
std::vector<TimedLine> ChildProcess::linesOf(const Stream& stream)
{
    std::vector<TimedLine> lines;
    std::size_t start = 0;
    auto chunk = stream.chunks.begin();
    for (std::size_t i = 0; i < stream.data.size(); ++i) {
        if (stream.data[i] != '\n') continue;
        // endOffset lies one past the piece's last byte. With pieces "ab" and "\ncd\n" the ends
        // are 2 and 6, so the newline at index 2 belongs to the second.
        while (chunk != stream.chunks.end() && chunk->endOffset <= i)
            ++chunk;
        lines.push_back(
            {chunk != stream.chunks.end() ? chunk->at : Clock::now(), stream.data.substr(start, i - start)});
        start = i + 1;
    }
    return lines;
}

// Matches a complete line exactly and returns when it arrived, not when it was noticed. The
// child's exit ends the wait early; the result is empty if the line is not there.
std::optional<Clock::time_point> ChildProcess::waitForStdoutLine(const std::string& text,
                                                                 std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    changed_.wait_for(lock, timeout, [&] {
        for (const auto& line : linesOf(out_))
            if (line.text == text) {
                found = line.at;
                return true;
            }
        return exit_.has_value();
    });
    if (!found) {
        for (const auto& line : linesOf(out_))
            if (line.text == text) return line.at;
    }
    return found;
}

// The exit also ends the wait, so the count is checked again: a child that ends after 10 of 100
// bytes gives false.
bool ChildProcess::waitForStdoutBytes(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return out_.data.size() >= count || exit_.has_value(); }) &&
           out_.data.size() >= count;
}

// Finds the text anywhere in stderr, across lines and without waiting for a newline.
bool ChildProcess::waitForStderrText(const std::string& text, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    auto has = [&] { return err_.data.find(text) != std::string::npos; };
    changed_.wait_for(lock, timeout, [&] { return has() || exit_.has_value(); });
    return has();
}

std::string ChildProcess::stdoutText() const
{
    std::lock_guard lock(mutex_);
    return out_.data;
}

std::string ChildProcess::stderrText() const
{
    std::lock_guard lock(mutex_);
    return err_.data;
}

std::vector<TimedLine> ChildProcess::stdoutLines() const
{
    std::lock_guard lock(mutex_);
    return linesOf(out_);
}

std::vector<TimedLine> ChildProcess::stderrLines() const
{
    std::lock_guard lock(mutex_);
    return linesOf(err_);
}

// Pieces are stored in order of arrival, so the first later one ends the count. With ends 5 and 8
// arriving at 1 s and 2 s, a moment of 1.5 s gives 5.
std::size_t ChildProcess::stdoutBytesBy(Clock::time_point moment) const
{
    std::lock_guard lock(mutex_);
    std::size_t bytes = 0;
    for (const auto& chunk : out_.chunks) {
        if (chunk.at > moment) break;
        bytes = chunk.endOffset;
    }
    return bytes;
}

// The offset counts from zero: with ends 5 and 8, byte 4 came with the first piece and byte 5 with
// the second. A byte that has not arrived gives an empty result.
std::optional<Clock::time_point> ChildProcess::stdoutArrivalOf(std::size_t offset) const
{
    std::lock_guard lock(mutex_);
    for (const auto& chunk : out_.chunks)
        if (chunk.endOffset > offset) return chunk.at;
    return std::nullopt;
}

std::vector<OutputChunk> ChildProcess::stdoutChunks() const
{
    std::lock_guard lock(mutex_);
    return out_.chunks;
}

std::optional<Clock::time_point> ChildProcess::firstStdoutAt() const
{
    std::lock_guard lock(mutex_);
    if (out_.chunks.empty()) return std::nullopt;
    return out_.chunks.front().at;
}

Result<CommandResult> runCommand(SpawnOptions options, std::chrono::milliseconds timeout)
{
    // Copied before options is moved away, for the timeout message.
    std::string name = options.argv.empty() ? "" : options.argv[0];
    auto child = ChildProcess::spawn(std::move(options));
    if (!child) return child.error();
    auto exit = (*child)->waitForExit(timeout);
    // Leaving here destroys the child object, whose destructor kills the process.
    if (!exit) return spawnError(name + " did not finish within " + std::to_string(timeout.count()) + " ms");
    // A non-zero exit status is still a result, not an error; the caller must look at exit.
    return CommandResult{*exit, (*child)->stdoutText(), (*child)->stderrText()};
}

} // namespace tambrel::testing
