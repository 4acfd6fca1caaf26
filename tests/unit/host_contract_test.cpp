// The process contract under faults, on the scripted platform: a stop at any
// step of the start sequence, a host that stops reading or spawns with the
// stop signals blocked.
#include "tests/unit/host_run.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace tambrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool waitForFile(const fs::path& path, std::chrono::milliseconds deadline)
{
    return waitFor([&] { return fs::exists(path); }, deadline);
}

struct HeldStep {
    const char* name;
    std::string script;
    bool oldFile; // an old file at the path, so the replacing steps run
    friend void PrintTo(const HeldStep& c, std::ostream* os) { *os << c.name; }
};

class StopDuringStart : public ::testing::TestWithParam<std::tuple<HeldStep, int>> {};

// Whatever the start sequence is doing when the stop arrives, the stop wins:
// status 0 and not a line, even where the stop makes the held step fail.
TEST_P(StopDuringStart, EndsWithZeroAndNoLine)
{
    const auto& [step, signalNumber] = GetParam();
    HostRun run(SCRIPTED_BINARY, {"--out", "@OUT"},
                {{"TAMBREL_SCRIPT", step.script}, {"TAMBREL_MARK", "@MARK"}}, false,
                [&](const fs::path& dir) {
                    if (step.oldFile) std::ofstream(dir / "rec.caf") << "old";
                });
    ASSERT_TRUE(run.child);
    ASSERT_TRUE(waitForFile(run.dir->path() / "reached", 10s)) << run.child->stderrText();
    ASSERT_TRUE(waitForRoutedSignals(run.child->pid(), {SIGTERM, SIGINT, SIGHUP}, 10s));
    run.child->signal(signalNumber);
    EXPECT_EQ(run.waitForExit(10s), 0)
        << (run.exit ? run.exit->describe() : "still running") << "; " << run.child->stderrText();
    EXPECT_EQ(run.child->stderrText(), "");
    EXPECT_EQ(run.child->stdoutText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, StopDuringStart,
    ::testing::Combine(
        ::testing::Values(HeldStep{"content", "content=silent,mark=getShareableContent", false},
                          HeldStep{"folder", "hold=createDirectory", false},
                          HeldStep{"old_file_test", "hold=fileExistsAtPath", true},
                          HeldStep{"old_file_kind", "hold=checkReplaceable", true},
                          HeldStep{"old_file_removal", "hold=removeItem", true},
                          HeldStep{"writer", "hold=makeAssetWriter", false},
                          HeldStep{"input", "hold=makeAssetWriterInput", false},
                          HeldStep{"stream", "hold=makeStream", false},
                          HeldStep{"audio_output", "hold=addStreamOutput(audio)", false},
                          HeldStep{"screen_output", "hold=addStreamOutput(screen)", false},
                          HeldStep{"capture_start", "startCapture=silent,mark=startCapture", false}),
        ::testing::Values(SIGTERM, SIGINT, SIGHUP)),
    [](const auto& p) {
        return std::string(std::get<0>(p.param).name) + "_" + sigabbrev_np(std::get<1>(p.param));
    });

// A child spawned with what ChildProcess always resets: a chosen signal mask,
// and standard output on a descriptor of the test's choosing.
struct RawChild {
    pid_t pid = -1;
    int errRead = -1;

    static RawChild spawn(const std::vector<std::string>& args, int outFd, const sigset_t& mask)
    {
        RawChild child;
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) return child;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setsigmask(&attributes, &mask);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&child.pid, argv[0], &actions, &attributes, argv.data(), environ) != 0)
            child.pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(err[1]);
        child.errRead = err[0];
        return child;
    }

    // The wait status once it has ended within the deadline.
    std::optional<int> waitForEnd(std::chrono::milliseconds deadline)
    {
        int status = 0;
        if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline)) return std::nullopt;
        pid = -1;
        return status;
    }

    std::string stderrText()
    {
        std::string text;
        char chunk[512];
        for (ssize_t n; (n = ::read(errRead, chunk, sizeof chunk)) > 0;)
            text.append(chunk, size_t(n));
        return text;
    }

    ~RawChild()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (errRead >= 0) ::close(errRead);
    }
};

// Reads one line from a descriptor within the deadline.
std::string readLine(int fd, std::chrono::milliseconds deadline)
{
    std::string line;
    const auto until = Clock::now() + deadline;
    while (Clock::now() < until && (line.empty() || line.back() != '\n')) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1) break;
        line.push_back(c);
    }
    return line;
}

enum class OutputKind { pipe, socket };

class ReaderGone : public ::testing::TestWithParam<OutputKind> {};

// Standard output is how the host hears READY; once nobody is left reading
// it, the host is gone and the recording stops as on SIGTERM.
TEST_P(ReaderGone, StopsWithZeroSoonAfter)
{
    auto dir = TempDir::create("/tmp/tambrel-proc-");
    ASSERT_TRUE(dir);
    int fds[2];
    if (GetParam() == OutputKind::pipe)
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    else
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    sigset_t none;
    sigemptyset(&none);
    RawChild child = RawChild::spawn({SCRIPTED_BINARY, "--out", (*dir / "rec.caf").string()}, fds[1], none);
    ::close(fds[1]);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(readLine(fds[0], 10s), "READY\n");
    const auto gone = Clock::now();
    ::close(fds[0]);
    const auto status = child.waitForEnd(5s);
    ASSERT_TRUE(status) << "still running 5 s after its reader left";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    std::cout << "[  measure ] stopped "
              << std::chrono::duration<double, std::milli>(Clock::now() - gone).count()
              << " ms after the reader left\n";
    EXPECT_EQ(child.stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(PipeAndSocket, ReaderGone, ::testing::Values(OutputKind::pipe, OutputKind::socket),
                         [](const auto& p) { return p.param == OutputKind::pipe ? "pipe" : "socket"; });

// A host may spawn with the stop signals blocked in the mask it passes on, or
// with SIGTERM and SIGINT ignored (SIGHUP ignored means nohup, tested with
// the real servers); the recorder still hears them.
TEST(BlockedOrIgnoredAtSpawn, StopSignalsStillStop)
{
    struct Case {
        int signalNumber;
        bool ignored;
    };
    for (const auto [signalNumber, ignored] :
         {Case{.signalNumber = SIGTERM, .ignored = false}, Case{.signalNumber = SIGINT, .ignored = false},
          Case{.signalNumber = SIGHUP, .ignored = false}, Case{.signalNumber = SIGTERM, .ignored = true},
          Case{.signalNumber = SIGINT, .ignored = true}}) {
        SCOPED_TRACE(std::string(sigabbrev_np(signalNumber)) + (ignored ? " ignored" : " blocked"));
        auto dir = TempDir::create("/tmp/tambrel-proc-");
        ASSERT_TRUE(dir);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int s : {SIGTERM, SIGINT, SIGHUP})
            if (!ignored) sigaddset(&blocked, s);
        const std::string out = (*dir / "rec.caf").string();
        // The shell's empty trap leaves the signals ignored across exec.
        RawChild child = ignored
                             ? RawChild::spawn({"/bin/sh", "-c", "trap '' TERM INT; exec \"$0\" --out \"$1\"",
                                                SCRIPTED_BINARY, out},
                                               fds[1], blocked)
                             : RawChild::spawn({SCRIPTED_BINARY, "--out", out}, fds[1], blocked);
        ::close(fds[1]);
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(readLine(fds[0], 10s), "READY\n");
        ::kill(child.pid, signalNumber);
        const auto status = child.waitForEnd(5s);
        ::close(fds[0]);
        ASSERT_TRUE(status) << "the signal did not stop it";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_EQ(child.stderrText(), "");
    }
}

// The real binary in an address space too small for its threads: the line
// says so and the status is 2, where it used to abort.
TEST(StartUpResources, NoRoomForThreadsIsAStartFailure)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than the limit leaves";
#endif
    // Room to load the libraries (about 14 MiB) and not for the first
    // thread's 8 MiB stack on top: 40 MiB let the first thread start once
    // the C++ runtime was linked in, and a later one failed instead.
    HostRun run("prlimit", {"--as=" + std::to_string(24 << 20), TAMBREL_BINARY, "--out", "@OUT"});
    ASSERT_TRUE(run.child);
    EXPECT_EQ(run.waitForExit(10s), 2) << (run.exit ? run.exit->describe() : "still running");
    EXPECT_EQ(run.child->stderrText(), "ERROR: cannot start: Resource temporarily unavailable\n");
    EXPECT_EQ(run.child->stdoutText(), "");
}

// The parent rule follows the parent process, not the thread that spawned
// the recorder: a host that spawns from a worker thread which then ends
// still has its recording.
TEST(ParentRule, AHostsSpawningThreadEndingIsNotTheHostGone)
{
    std::optional<HostRun> run;
    std::thread spawner([&] { run.emplace(SCRIPTED_BINARY, std::vector<std::string>{"--out", "@OUT"}); });
    spawner.join();
    ASSERT_TRUE(run && run->child);
    ASSERT_TRUE(run->child->waitForStdoutLine("READY", 10s)) << run->child->stderrText();
    EXPECT_FALSE(run->child->waitForExit(700ms).has_value()) << "ended with the thread that spawned it";
    run->child->signal(SIGTERM);
    EXPECT_EQ(run->waitForExit(10s), 0) << run->child->stderrText();
    EXPECT_EQ(run->child->stderrText(), "");
}

} // namespace
} // namespace tambrel::testing
