// The real recorder under a host's faults: stopped while it starts, a host
// that dies or leaves it running on purpose, SIGHUP.
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/gtest_support.h"
#include "tests/support/wait.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

namespace tambrel::testing {
namespace {

namespace fs = std::filesystem;

class EarlyStop : public EndToEndTest, public ::testing::WithParamInterface<ServerKind> {};

// A host that cancels right after spawning, or gives up waiting for READY:
// every stop ends with 0 and no line. Only a signal that lands before the
// stop requests are set up may still end the process by its default action.
TEST_P(EarlyStop, SigtermInTheFirstSixtyMillisecondsEndsWithZeroAndNoLine)
{
    if (!startServer(GetParam())) return;
    int exitedZero = 0, killedEarly = 0, runs = 0;
    // A few runs overlap: each is signalled at its own delay after its own
    // spawn, and their stops (a second each in a sanitizer build) are waited
    // for together.
    constexpr int batch = 8;
    std::vector<std::pair<int, std::unique_ptr<ChildProcess>>> running;
    const auto collect = [&] {
        for (auto& [delayMs, process] : running) {
            auto exit = process->waitForExit(exitTimeout);
            ASSERT_TRUE(exit) << "still running, SIGTERM at " << delayMs << " ms";
            EXPECT_TRUE(exit->exitedWith(0) || exit->killedBy(SIGTERM))
                << "SIGTERM at " << delayMs << " ms: " << exit->describe() << "; " << process->stderrText();
            EXPECT_EQ(process->stderrText(), "") << "SIGTERM at " << delayMs << " ms";
            const std::string stdoutText = process->stdoutText();
            EXPECT_TRUE(stdoutText.empty() || stdoutText == "READY\n") << stdoutText;
            exitedZero += exit->exitedWith(0);
            killedEarly += exit->killedBy(SIGTERM);
        }
        running.clear();
    };
    for (int round = 0; round < 2; ++round) {
        for (int delayMs = 0; delayMs <= 60; ++delayMs, ++runs) {
            const std::string out = file("r" + std::to_string(runs) + ".caf");
            auto tambrel = spawnTambrel(server(), out);
            ASSERT_TRUE(tambrel) << tambrel.error().description;
            std::this_thread::sleep_until((*tambrel)->spawnedAt() + std::chrono::milliseconds(delayMs));
            (*tambrel)->signal(SIGTERM);
            running.emplace_back(delayMs, std::move(*tambrel));
            if (running.size() == batch) collect();
        }
    }
    collect();
    reportMeasure("early_sigterm_runs", runs, "runs");
    reportMeasure("early_sigterm_exited_0", exitedZero, "runs");
    reportMeasure("early_sigterm_killed_before_routing", killedEarly, "runs");
}

INSTANTIATE_TEST_SUITE_P(Servers, EarlyStop, ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                         [](const auto& p) { return nameOf(p.param); });

// A host: a shell that starts the recorder in the background on the same
// standard output (which this test reads), prints its pid, and then does as
// `then` says.
Result<std::unique_ptr<ChildProcess>> spawnHost(const SoundServer& server, const std::string& prelude,
                                                const std::string& out, const std::string& then)
{
    return spawnIsolated(
        server.environment(),
        {"/bin/sh", "-c", prelude + "\"$0\" --out \"$1\" & echo $!; " + then, TAMBREL_BINARY, out});
}

// Once its parent is gone the recorder is this test's child (a subreaper),
// so its end can be waited for here.
std::optional<int> waitForOrphan(pid_t pid, std::chrono::milliseconds deadline)
{
    int status = 0;
    if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline)) return std::nullopt;
    return status;
}

struct Orphan {
    pid_t pid = -1;
    ~Orphan()
    {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

pid_t recorderPid(ChildProcess& host)
{
    pid_t pid = -1;
    waitFor(
        [&] {
            auto lines = host.stdoutLines();
            if (!lines.empty()) pid = static_cast<pid_t>(std::stol(lines.front().text));
            return !lines.empty();
        },
        std::chrono::seconds(5));
    return pid;
}

// Also once the host has ended (ChildProcess stops waiting then): the
// recorder writes to the same pipe.
bool waitForReadyThroughHost(const ChildProcess& host, std::chrono::milliseconds deadline)
{
    return waitFor(
        [&] {
            for (const auto& line : host.stdoutLines())
                if (line.text == "READY") return true;
            return false;
        },
        deadline);
}

class HostGone : public EndToEndTest, public ::testing::WithParamInterface<ServerKind> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(EndToEndTest::SetUp());
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
};

// A host killed after READY: the recorder stops as on SIGTERM, finishes the
// file and is gone within a second. Its standard output still has a reader
// (this test), so only the parent's exit can tell it.
TEST_P(HostGone, AKilledHostEndsTheRecordingWithAFinishedFile)
{
    if (!startServerForExactAudio(GetParam())) return;
    auto playing = PlayingSignal::start(server(), 13, 8s);
    ASSERT_TRUE(playing) << playing.error().description;
    const std::string out = file("rec.caf");
    auto host = spawnHost(server(), "", out, "wait");
    ASSERT_TRUE(host) << host.error().description;
    Orphan orphan{recorderPid(**host)};
    ASSERT_GT(orphan.pid, 0);
    // Beside it, a recorder stopped by SIGTERM at the same moment: what the
    // stop itself takes in this build on this machine (a sanitizer build's
    // stop alone can take a second).
    auto reference = spawnTambrel(server(), file("reference.caf"));
    ASSERT_TRUE(reference) << reference.error().description;
    auto ready = (*host)->waitForStdoutLine("READY", readyTimeout);
    ASSERT_TRUE(ready) << (*host)->stderrText();
    ASSERT_TRUE((*reference)->waitForStdoutLine("READY", readyTimeout)) << (*reference)->stderrText();
    ASSERT_TRUE((*playing)->waitForHeard(*ready, 500ms, 10s)) << (*playing)->describeReference();

    const auto killedAt = Clock::now();
    (*host)->signal(SIGKILL);
    (*reference)->signal(SIGTERM);
    const auto status = waitForOrphan(orphan.pid, 5s);
    ASSERT_TRUE(status) << "the recorder outlived its host by 5 s";
    const double goneMs = msBetween(killedAt, Clock::now());
    orphan.pid = -1;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    auto referenceExit = (*reference)->waitForExit(exitTimeout);
    ASSERT_TRUE(referenceExit && referenceExit->exitedWith(0));
    const double referenceStopMs = msBetween(killedAt, referenceExit->at);
    // Noticing the host's death takes less than a second on top of the stop.
    EXPECT_LT(goneMs, referenceStopMs + 1000.0) << "SIGTERM stop took " << referenceStopMs << " ms";
    reportMeasure("gone_after_host_killed_ms", goneMs, "ms");
    reportMeasure("sigterm_stop_beside_it_ms", referenceStopMs, "ms");
    EXPECT_EQ((*host)->stderrText(), "");
    expectExactUpTo(**playing, expectReadableCaf(out), killedAt, "tail_missing_ms", 100.0);
}

// Started the nohup way (SIGHUP ignored), the recorder is meant to outlive
// the shell that started it: it keeps recording, keeps ignoring SIGHUP, and
// still stops on SIGTERM.
TEST_P(HostGone, ANohupStartOutlivesItsParent)
{
    if (!startServer(GetParam())) return;
    const std::string out = file("rec.caf");
    auto host = spawnHost(server(), "trap '' HUP; ", out, "exit 0");
    ASSERT_TRUE(host) << host.error().description;
    Orphan orphan{recorderPid(**host)};
    ASSERT_GT(orphan.pid, 0);
    auto hostExit = (*host)->waitForExit(exitTimeout);
    ASSERT_TRUE(hostExit);
    ASSERT_TRUE(waitForReadyThroughHost(**host, readyTimeout)) << (*host)->stderrText();

    ::kill(orphan.pid, SIGHUP);
    EXPECT_FALSE(waitForOrphan(orphan.pid, 1500ms)) << "ended without its parent or on SIGHUP";
    // Still recording: the file grows at the writer's next period (a
    // fraction of a second; a loaded machine may take longer).
    const auto sizeBefore = fs::file_size(out);
    EXPECT_TRUE(waitFor([&] { return fs::file_size(out) > sizeBefore; }, 3s)) << "no longer recording";

    ::kill(orphan.pid, SIGTERM);
    const auto status = waitForOrphan(orphan.pid, exitTimeout);
    ASSERT_TRUE(status);
    orphan.pid = -1;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ((*host)->stderrText(), "");
    expectReadableCaf(out);
}

// The threads of a process, with whether each blocks all three stop signals
// (from /proc: SigBlk is a hex mask, bit n-1 for signal n).
std::vector<std::pair<std::string, bool>> threadsBlockingStops(pid_t pid)
{
    std::vector<std::pair<std::string, bool>> threads;
    const unsigned long long stops =
        (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGHUP - 1));
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line, name;
        unsigned long long blocked = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
        }
        const bool isMain = task.path().filename() == std::to_string(pid);
        // A thread that ended between the listing and the read has no status
        // left to read, and no signal to take.
        if (name.empty() && !isMain) continue;
        threads.emplace_back(isMain ? "main" : name, (blocked & stops) == stops);
    }
    return threads;
}

// SIGHUP, the terminal or session going away, is a stop like SIGTERM. The
// stop signals are read by the main loop, so every thread, the sound server
// library's too, keeps them blocked: one that did not would let the default
// action end the process.
TEST_P(HostGone, SighupStopsWithZeroAndAFinishedFile)
{
    if (!startServer(GetParam())) return;
    const std::string out = file("rec.caf");
    if (!startRecording(out)) return;
    auto& process = recorder();
    const auto threads = threadsBlockingStops(process.pid());
    EXPECT_GE(threads.size(), 3u);
    for (const auto& [name, blocksStops] : threads)
        EXPECT_TRUE(blocksStops) << "thread " << name;
    EXPECT_FALSE(process.signal(SIGHUP));
    auto exit = process.waitForExit(exitTimeout);
    ASSERT_TRUE(exit) << "still running after SIGHUP";
    EXPECT_TRUE(exit->exitedWith(0)) << exit->describe() << "; " << process.stderrText();
    EXPECT_EQ(process.stderrText(), "");
    expectReadableCaf(out);
}

// A file-size limit (RLIMIT_FSIZE) is a full disk by another name: appends
// fail and say so, and the stop still ends with 0; SIGXFSZ kills nothing.
TEST_P(HostGone, AFileSizeLimitIsNoKill)
{
    if (!startServer(GetParam())) return;
    // Once recording: the sound server's client library sizes its shared
    // memory with ftruncate, which the limit binds as well.
    const std::string out = file("rec.caf");
    if (!startRecording(out)) return;
    auto& process = recorder();
    const rlimit limit{64 * 1024, 64 * 1024}; // a third of a second of audio
    ASSERT_EQ(::prlimit(process.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    std::this_thread::sleep_for(1s);
    process.signal(SIGTERM);
    auto exit = process.waitForExit(exitTimeout);
    ASSERT_TRUE(exit) << "still running after SIGTERM";
    EXPECT_TRUE(exit->exitedWith(0)) << exit->describe() << "; " << process.stderrText();
    for (const auto& line : process.stderrLines())
        EXPECT_EQ(line.text.rfind("ERROR: append failed: ", 0), 0u) << line.text;
    EXPECT_LE(fs::file_size(out), 64u * 1024u);
}

INSTANTIATE_TEST_SUITE_P(Servers, HostGone, ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                         [](const auto& p) { return nameOf(p.param); });

} // namespace
} // namespace tambrel::testing
