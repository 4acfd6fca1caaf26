// The built binaries as a host sees them: console lines, exit statuses and
// signals. The scripted binary runs the same start-up and stop code on the
// scripted platform, for failures the real services cannot be made to give.
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace tambrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string usageLine = "usage: Tambrel --out <path.caf>\n";

double secondsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// A host's view of a run: the program with arguments and environment, in a
// private folder that goes away with it.
struct HostRun {
    explicit HostRun(const std::string& program, std::vector<std::string> args = {},
                 std::map<std::string, std::string> env = {}, bool runInDir = false)
    {
        auto made = TempDir::create("/tmp/tambrel-proc-");
        if (!made) {
            ADD_FAILURE() << made.error().description;
            return;
        }
        dir.emplace(std::move(*made));
        for (auto& a : args)
            if (a == "@OUT") a = (*dir / "rec.caf").string();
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

// True once the process has handlers in place for all the signals, i.e. its
// start-up has got past setting up the stop requests.
bool waitForCaughtSignals(pid_t pid, const std::vector<int>& signals, std::chrono::milliseconds deadline)
{
    const auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string row; std::getline(status, row);) {
            if (row.rfind("SigCgt:", 0) != 0) continue;
            const unsigned long long mask = std::stoull(row.substr(7), nullptr, 16);
            bool all = true;
            for (int s : signals) all = all && ((mask >> (s - 1)) & 1ull);
            if (all) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

class NoOutputPath : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(NoOutputPath, GivesTheUsageLineAndSixtyFourTouchingNothing)
{
    HostRun run(TAMBREL_BINARY, GetParam(), {}, /*runInDir=*/true);
    ASSERT_TRUE(run.child);
    EXPECT_EQ(run.waitForExit(5s), 64);
    EXPECT_EQ(run.child->stderrText(), usageLine);
    EXPECT_EQ(run.child->stdoutText(), "");
    EXPECT_TRUE(fs::is_empty(run.dir->path()));
}

INSTANTIATE_TEST_SUITE_P(CommandLines, NoOutputPath,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--out"},
                                           std::vector<std::string>{"-v", "--out"},
                                           std::vector<std::string>{"--out=rec.caf"}));

struct FailureCase {
    const char* name;
    std::string script;
    int status;
    std::string err;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class ScriptedFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ScriptedFailure, WritesOneLineAndExitsWithItsStatus)
{
    HostRun run(SCRIPTED_BINARY, {"--out", "@OUT"}, {{"TAMBREL_SCRIPT", GetParam().script}});
    ASSERT_TRUE(run.child);
    EXPECT_EQ(run.waitForExit(10s), GetParam().status);
    EXPECT_EQ(run.child->stderrText(), GetParam().err);
    EXPECT_EQ(run.child->stdoutText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ScriptedFailure,
    ::testing::Values(
        FailureCase{"content_error", "content=fail", 2, "ERROR: content unavailable\n"},
        FailureCase{"no_displays", "content=empty", 2, "ERROR: no displays available\n"},
        FailureCase{"capture_start_error", "startCapture=fail", 2, "ERROR: capture could not start\n"},
        FailureCase{"writer_refuses_to_start", "startWriting=fail", 3,
                    "ERROR: startWriting failed: Permission denied\n"},
        FailureCase{"writer_refuses_without_error", "startWriting=fail-unknown", 3,
                    "ERROR: startWriting failed: unknown\n"}),
    [](const auto& p) { return std::string(p.param.name); });

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, WhileRecordingEndsWithZeroAndNoLine)
{
    HostRun run(SCRIPTED_BINARY, {"--out", "@OUT"});
    ASSERT_TRUE(run.child);
    ASSERT_TRUE(run.child->waitForStdoutLine("READY", 10s)) << run.child->stderrText();
    run.child->signal(GetParam());
    EXPECT_EQ(run.waitForExit(10s), 0) << run.child->stderrText();
    EXPECT_EQ(run.child->stdoutText(), "READY\n");
    EXPECT_EQ(run.child->stderrText(), "");
}

TEST_P(StopSignal, BeforeTheStreamExistsEndsAtOnceWithZero)
{
    // The content never comes, so the start sequence never reaches the stream.
    HostRun run(SCRIPTED_BINARY, {"--out", "@OUT"}, {{"TAMBREL_SCRIPT", "content=silent"}});
    ASSERT_TRUE(run.child);
    ASSERT_TRUE(waitForCaughtSignals(run.child->pid(), {SIGTERM, SIGINT}, 10s));
    run.child->signal(GetParam());
    EXPECT_EQ(run.waitForExit(3s), 0) << run.child->stderrText();
    EXPECT_EQ(run.child->stdoutText(), "");
    EXPECT_EQ(run.child->stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& p) { return p.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

struct WatchdogCase {
    const char* name;
    std::string script;
    bool secondSignal;  // another SIGTERM 2 s after the first
    friend void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.name; }
};

class Watchdog : public ::testing::TestWithParam<WatchdogCase> {};

TEST_P(Watchdog, EndsWithZeroFiveSecondsAfterTheFirstSignal)
{
    HostRun run(SCRIPTED_BINARY, {"--out", "@OUT"}, {{"TAMBREL_SCRIPT", GetParam().script}});
    ASSERT_TRUE(run.child);
    ASSERT_TRUE(run.child->waitForStdoutLine("READY", 10s)) << run.child->stderrText();
    const auto firstSignal = Clock::now();
    run.child->signal(SIGTERM);
    if (GetParam().secondSignal) {
        EXPECT_FALSE(run.child->waitForExit(2s).has_value()) << run.child->stderrText();
        run.child->signal(SIGTERM);
    }
    ASSERT_EQ(run.waitForExit(15s), 0) << run.child->stderrText();
    const double after = secondsBetween(firstSignal, run.exit->at);
    // The first watchdog keeps its deadline; a second one does not push it.
    EXPECT_GE(after, 4.9);
    EXPECT_LT(after, 6.9);
    EXPECT_EQ(run.child->stdoutText(), "READY\n");
    EXPECT_EQ(run.child->stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    NeverCompletes, Watchdog,
    ::testing::Values(WatchdogCase{"capture_stop", "stopCapture=silent", false},
                      WatchdogCase{"file_finish", "finish=silent", false},
                      WatchdogCase{"second_signal_two_seconds_later", "stopCapture=silent", true}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace tambrel::testing
