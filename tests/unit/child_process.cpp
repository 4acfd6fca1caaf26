/*
 * Starts a program with fork and execve and collects its standard output and error through two
 * pipes. One private step, pump, reads both pipes into the stored text, and each wait runs it
 * between checks, so the child does not stall on a full pipe while a test waits. Everything
 * happens on the caller's thread: output moves only during a wait. The exit status is stored once
 * the child is reaped, and from then on it answers later waits and tells the destructor that
 * nothing is left to kill.
 */
#include "tests/unit/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tambrel::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& extraEnv, const std::string& workingDir)
{
    int outPipe[2], errPipe[2];
    // Close-on-exec covers the four pipe descriptors but not the copies dup2 makes at 1 and 2, so
    // the program starts without stray pipe ends.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return;

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // An inherited entry gives way to one of the same name in extraEnv, so the child never
        // sees both values.
        if (!extraEnv.count(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
    }
    for (const auto& [key, value] : extraEnv) envStrings.push_back(key + "=" + value);
    std::vector<char*> envp, argv;
    // These pointers refer into the strings, so each list is complete before its first pointer is
    // taken. Doing this before fork also leaves the child no memory to allocate.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    startedAt_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        // A host's child starts with default signal handling and no mask.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // _exit skips the exit handlers and stdio buffers copied from the parent. 126 means the
        // directory could not be entered, 127 that execve failed.
        if (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0) ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
}

ChildProcess::~ChildProcess()
{
    // A stored status means the pid was already reaped and may belong to another process by now.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

void ChildProcess::pump(std::chrono::milliseconds timeout)
{
    // poll ignores a negative descriptor, so a pipe already closed is skipped; with both closed
    // this is a plain sleep for the timeout.
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
    char chunk[4096];
    for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        if (n > 0) (i == 0 ? out_ : err_).append(chunk, static_cast<size_t>(n));
        if (n == 0) {
            ::close(fds[i].fd);
            (i == 0 ? outFd_ : errFd_) = -1;
        }
    }
}

bool ChildProcess::waitForLine(const std::string& line, std::chrono::milliseconds deadline)
{
    const auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
        // The added line feed lets the first line match too: "ready" is found in "ready\n" but not
        // in "not ready\n".
        if (("\n" + out_).find("\n" + line + "\n") != std::string::npos) return true;
        if (outFd_ < 0 && errFd_ < 0) return false;
        pump(std::chrono::milliseconds(10));
    }
    return false;
}

bool ChildProcess::waitForCaughtSignals(const std::vector<int>& signals, std::chrono::milliseconds deadline)
{
    const auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string key;
        for (std::string row; std::getline(status, row);) {
            if (row.rfind("SigCgt:", 0) != 0) continue;
            const unsigned long long mask = std::stoull(row.substr(7), nullptr, 16);
            bool all = true;
            // Signal s is bit s - 1 of the hexadecimal mask: SIGTERM, 15, is bit 14, or 0x4000.
            for (int s : signals) all = all && (mask >> (s - 1) & 1ull);
            if (all) return true;
        }
        pump(std::chrono::milliseconds(5));
    }
    return false;
}

void ChildProcess::signal(int signalNumber) const
{
    if (pid_ > 0) ::kill(pid_, signalNumber);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds deadline)
{
    const auto until = Clock::now() + deadline;
    while (!status_) {
        int raw = 0;
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            exitedAt_ = Clock::now();
            // A child ended by SIGKILL, 9, gives 137.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        // Checked after waitpid, so even a zero deadline looks once. No status is stored, and the
        // caller may wait again.
        if (Clock::now() >= until) return std::nullopt;
        pump(std::chrono::milliseconds(5));
    }
    // Collect what is still in the pipes.
    while (outFd_ >= 0 || errFd_ >= 0) {
        const std::size_t before = out_.size() + err_.size();
        pump(std::chrono::milliseconds(50));
        // A pass that brings no text ends the collection, since a process the child left behind
        // may hold a pipe open.
        if (out_.size() + err_.size() == before) break;
    }
    return status_;
}

} // namespace tambrel::testing
