// The built binaries as a host sees them: console lines, exit statuses and
// signals. The scripted binary runs the same start-up and stop code on the
// scripted platform, for failures the real services cannot be made to give.
#include "tests/unit/host_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

namespace tambrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string usageLine = "usage: Tambrel --out <path.caf>\n";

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
    ::testing::Values(FailureCase{"content_error", "content=fail", 2, "ERROR: content unavailable\n"},
                      FailureCase{"no_displays", "content=empty", 2, "ERROR: no displays available\n"},
                      FailureCase{"capture_start_error", "startCapture=fail", 2,
                                  "ERROR: capture could not start\n"},
                      FailureCase{"writer_refuses_to_start", "startWriting=fail", 3,
                                  "ERROR: startWriting failed: Permission denied\n"},
                      FailureCase{"writer_refuses_without_error", "startWriting=fail-unknown", 3,
                                  "ERROR: startWriting failed: unknown\n"},
                      // Start-up that cannot get a thread or memory says so instead of aborting.
                      FailureCase{"no_thread_at_start_up", "services=no-thread", 2,
                                  "ERROR: cannot start: Resource temporarily unavailable\n"},
                      FailureCase{"no_memory_at_start_up", "services=no-memory", 2,
                                  "ERROR: out of memory while starting\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// Descriptors run out at each step of start-up in turn: a step that cannot
// have its descriptor says so in one line and ends with 2 before any stop
// signal is blocked; once start-up is through, the stop still stops. The
// start never completes, so nothing but a stop ends a run that got through.
TEST(StartUpResources, RunningOutOfDescriptorsAtAnyStepIsALineAndTwoOrTheStopStillStops)
{
#if defined(__SANITIZE_ADDRESS__)
    // Its vptr check probes memory through a pipe, and with no descriptor left
    // it reports valid objects (the main queue's clock) as invalid.
    GTEST_SKIP() << "UndefinedBehaviorSanitizer needs descriptors of its own";
#endif
    std::set<std::string> lines;
    int stopped = 0;
    // From the standard three and one for the loader to well past the
    // descriptors start-up makes (a test runner may pass on a few of its own).
    for (int limit = 4; limit <= 16; ++limit) {
        SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
        HostRun run("prlimit", {"--nofile=" + std::to_string(limit), SCRIPTED_BINARY, "--out", "@OUT"},
                    {{"TAMBREL_SCRIPT", "content=silent"}});
        ASSERT_TRUE(run.child);
        const bool routed = waitFor(
            [&] {
                return run.child->exitInfo().has_value() ||
                       waitForRoutedSignals(run.child->pid(), {SIGTERM, SIGINT, SIGHUP}, 0ms);
            },
            10s);
        ASSERT_TRUE(routed) << "neither ended nor routed the stop signals: " << run.child->stderrText();
        if (!run.child->exitInfo()) run.child->signal(SIGTERM);
        const int status = run.waitForExit(10s);
        const std::string err = run.child->stderrText();
        EXPECT_EQ(run.child->stdoutText(), "");
        if (status == 127 && err.find("error while loading shared libraries") != std::string::npos)
            continue; // below what the loader needs: the recorder never ran
        if (status == 0) {
            EXPECT_EQ(err, "");
            ++stopped;
            continue;
        }
        EXPECT_EQ(status, 2) << (run.exit ? run.exit->describe() : "still running") << "; " << err;
        EXPECT_EQ(err.rfind("ERROR: cannot ", 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
        lines.insert(err);
    }
    // The main loop's own descriptors are among the steps, each named.
    EXPECT_TRUE(lines.count("ERROR: cannot make the main loop's wake-up descriptor: Too many open files\n"));
    EXPECT_TRUE(lines.count("ERROR: cannot make the main loop's signal descriptor: Too many open files\n"));
    EXPECT_GT(stopped, 0) << "no limit let start-up through";
}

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
    ASSERT_TRUE(waitForRoutedSignals(run.child->pid(), {SIGTERM, SIGINT, SIGHUP}, 10s));
    run.child->signal(GetParam());
    EXPECT_EQ(run.waitForExit(3s), 0) << run.child->stderrText();
    EXPECT_EQ(run.child->stdoutText(), "");
    EXPECT_EQ(run.child->stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(TermIntAndHup, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

struct WatchdogCase {
    const char* name;
    std::string script;
    bool secondSignal; // another SIGTERM 2 s after the first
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
                      WatchdogCase{"second_signal_two_seconds_later", "stopCapture=silent", true},
                      // The stop call itself never returns, so the main queue is blocked.
                      WatchdogCase{"stop_call_never_returns", "stopCapture=block", false}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace tambrel::testing
