#include "tests/e2e/e2e_fixture.h"

#include <utility>

namespace tambrel::testing {

void EndToEndTest::SetUp()
{
    auto created = TempDir::create("/tmp/tambrel-e2e-");
    ASSERT_TRUE(created) << created.error().description;
    dir_.emplace(std::move(*created));
}

void EndToEndTest::TearDownTestSuite()
{
    suiteServers().clear();
}

std::map<ServerKind, std::unique_ptr<SoundServer>>& EndToEndTest::suiteServers()
{
    static std::map<ServerKind, std::unique_ptr<SoundServer>> servers; // the suite's, on the test thread
    return servers;
}

namespace {

// A machine without the server skips the test; on CI, where everything is
// installed, the test fails instead.
void missingServer(ServerKind kind, const Error& why)
{
    if (everythingMustRun()) GTEST_FAIL() << "cannot start " << nameOf(kind) << ": " << why.description;
    GTEST_SKIP() << "cannot start " << nameOf(kind) << ": " << why.description;
}

} // namespace

bool EndToEndTest::startServer(ServerKind kind, ServerOptions options)
{
    auto started = SoundServer::start(kind, options);
    if (!started) {
        missingServer(kind, started.error());
        return false;
    }
    ownServer_ = std::move(*started);
    server_ = ownServer_.get();
    return true;
}

bool EndToEndTest::startServerForExactAudio(ServerKind kind)
{
    if (!startServer(kind)) return false;
    if (kind != ServerKind::pipewire) return true;
    // A private PipeWire without realtime scheduling misses graph cycles at
    // the small quantum a 20 ms player sets, and on a busy machine each
    // reader may then get the miss in its own way (a silent cycle inserted
    // for one, in place of audio for another), so no reference tells it from
    // a fault of ours. The graph runs at a quantum this machine sustains.
    if (Status forced = server_->forceQuantum(largestCycleFrames)) {
        ADD_FAILURE() << "cannot hold the graph's quantum: " << forced->description;
        return false;
    }
    return true;
}

bool EndToEndTest::useSuiteServer(ServerKind kind)
{
    auto& slot = suiteServers()[kind];
    if (!slot) {
        auto started = SoundServer::start(kind);
        if (!started) {
            missingServer(kind, started.error());
            return false;
        }
        slot = std::move(*started);
    }
    server_ = slot.get();
    return true;
}

bool EndToEndTest::spawned(Result<std::unique_ptr<ChildProcess>> spawn)
{
    if (!spawn) {
        ADD_FAILURE() << "cannot spawn the recorder: " << spawn.error().description;
        return false;
    }
    recorder_ = std::move(*spawn);
    return true;
}

bool EndToEndTest::spawnRecorder(const std::string& out, const std::string& workingDirectory)
{
    return spawned(spawnTambrel(server_->environment(), {"--out", out}, workingDirectory));
}

bool EndToEndTest::spawnRecorder(const std::map<std::string, std::string>& environment,
                                 const std::vector<std::string>& arguments,
                                 const std::string& workingDirectory)
{
    return spawned(spawnTambrel(environment, arguments, workingDirectory));
}

bool EndToEndTest::spawnRecorderCommand(std::vector<std::string> argv, const std::string& workingDirectory)
{
    return spawned(spawnIsolated(server_->environment(), std::move(argv), workingDirectory));
}

bool EndToEndTest::waitForReady()
{
    readyAt_ = recorder_->waitForStdoutLine("READY", readyTimeout);
    if (!readyAt_) {
        ADD_FAILURE() << "no READY; stderr: " << recorder_->stderrText();
        return false;
    }
    return true;
}

bool EndToEndTest::startRecording(const std::string& out, const std::string& workingDirectory)
{
    return spawnRecorder(out, workingDirectory) && waitForReady();
}

} // namespace tambrel::testing
