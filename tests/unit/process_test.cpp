// The built binaries as a host sees them: console lines, exit statuses and
// signals. The scripted binary runs the same start-up and stop code on the
// scripted platform, for failures the real services cannot be made to give.
#include "tests/unit/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <unistd.h>

namespace tambrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string usageLine = "usage: Tambrel --out <path.caf>\n";

fs::path makeTempDir()
{
    std::string pattern = (fs::temp_directory_path() / "tambrel-proc-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

double secondsBetween(ChildProcess::Clock::time_point a, ChildProcess::Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

class NoOutputPath : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(NoOutputPath, GivesTheUsageLineAndSixtyFourTouchingNothing)
{
    const fs::path dir = makeTempDir();
    ChildProcess child(TAMBREL_BINARY, GetParam(), {}, dir.string());
    EXPECT_EQ(child.waitForExit(5s), 64);
    EXPECT_EQ(child.err(), usageLine);
    EXPECT_EQ(child.out(), "");
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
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
    const fs::path dir = makeTempDir();
    ChildProcess child(SCRIPTED_BINARY, {"--out", (dir / "rec.caf").string()},
                       {{"TAMBREL_SCRIPT", GetParam().script}});
    EXPECT_EQ(child.waitForExit(10s), GetParam().status);
    EXPECT_EQ(child.err(), GetParam().err);
    EXPECT_EQ(child.out(), "");
    fs::remove_all(dir);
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
    const fs::path dir = makeTempDir();
    ChildProcess child(SCRIPTED_BINARY, {"--out", (dir / "rec.caf").string()});
    ASSERT_TRUE(child.waitForLine("READY", 10s)) << child.err();
    child.signal(GetParam());
    EXPECT_EQ(child.waitForExit(10s), 0);
    EXPECT_EQ(child.out(), "READY\n");
    EXPECT_EQ(child.err(), "");
    fs::remove_all(dir);
}

TEST_P(StopSignal, BeforeTheStreamExistsEndsAtOnceWithZero)
{
    const fs::path dir = makeTempDir();
    // The content never comes, so the start sequence never reaches the stream.
    ChildProcess child(SCRIPTED_BINARY, {"--out", (dir / "rec.caf").string()}, {{"TAMBREL_SCRIPT", "content=silent"}});
    ASSERT_TRUE(child.waitForCaughtSignals({SIGTERM, SIGINT}, 10s));
    child.signal(GetParam());
    EXPECT_EQ(child.waitForExit(3s), 0);
    EXPECT_EQ(child.out(), "");
    EXPECT_EQ(child.err(), "");
    fs::remove_all(dir);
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
    const fs::path dir = makeTempDir();
    ChildProcess child(SCRIPTED_BINARY, {"--out", (dir / "rec.caf").string()}, {{"TAMBREL_SCRIPT", GetParam().script}});
    ASSERT_TRUE(child.waitForLine("READY", 10s)) << child.err();
    const auto firstSignal = ChildProcess::Clock::now();
    child.signal(SIGTERM);
    if (GetParam().secondSignal) {
        EXPECT_FALSE(child.waitForExit(2s).has_value());
        child.signal(SIGTERM);
    }
    ASSERT_EQ(child.waitForExit(15s), 0);
    const double after = secondsBetween(firstSignal, child.exitedAt());
    // The first watchdog keeps its deadline; a second one does not push it.
    EXPECT_GE(after, 4.9);
    EXPECT_LT(after, 6.9);
    EXPECT_EQ(child.out(), "READY\n");
    EXPECT_EQ(child.err(), "");
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    NeverCompletes, Watchdog,
    ::testing::Values(WatchdogCase{"capture_stop", "stopCapture=silent", false},
                      WatchdogCase{"file_finish", "finish=silent", false},
                      WatchdogCase{"second_signal_two_seconds_later", "stopCapture=silent", true}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace tambrel::testing
