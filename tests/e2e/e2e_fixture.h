// What an end-to-end test owns: a folder of its own, a private sound server
// (the test's, or one the suite shares), and the real recorder spawned on it
// up to its READY. Each part goes away with the test, the recorder first.
#pragma once

#include "tests/e2e/scene.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tambrel::testing {

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override;
    static void TearDownTestSuite();

    // The test's folder, removed with everything in it after the test.
    const TempDir& dir() const { return *dir_; }
    std::string file(const std::string& name) const { return dir_->file(name); }

    // Starts the test's own server. False: the machine has none, and the
    // test is skipped (failed where everythingMustRun()); the caller returns.
    [[nodiscard]] bool startServer(ServerKind kind, ServerOptions options = {});
    // The same for a test that judges the file's audio exact (against the
    // played signal and a reference): on PipeWire the graph is then held at
    // a quantum the machine sustains.
    [[nodiscard]] bool startServerForExactAudio(ServerKind kind);
    // The same with one server of the kind for the whole suite, started on
    // first use: for runs that only need a server to answer.
    [[nodiscard]] bool useSuiteServer(ServerKind kind);
    SoundServer& server() const { return *server_; }

    // Spawns the real binary with `--out out` as a client of the server.
    // False: the spawn failed, and so has the test.
    [[nodiscard]] bool spawnRecorder(const std::string& out, const std::string& workingDirectory = {});
    // The same with any arguments and an environment of the test's choosing.
    [[nodiscard]] bool spawnRecorder(const std::map<std::string, std::string>& environment,
                                     const std::vector<std::string>& arguments,
                                     const std::string& workingDirectory = {});
    // A command line that starts the recorder itself (a shell that redirects
    // or prepares something first), as a client of the server.
    [[nodiscard]] bool spawnRecorderCommand(std::vector<std::string> argv,
                                            const std::string& workingDirectory = {});
    // Waits for the recorder's READY. False: none came in time, and the test
    // has failed.
    [[nodiscard]] bool waitForReady();
    // spawnRecorder, then waitForReady.
    [[nodiscard]] bool startRecording(const std::string& out, const std::string& workingDirectory = {});

    ChildProcess& recorder() const { return *recorder_; }
    Clock::time_point readyAt() const { return *readyAt_; }

private:
    bool spawned(Result<std::unique_ptr<ChildProcess>> spawn);
    static std::map<ServerKind, std::unique_ptr<SoundServer>>& suiteServers();

    // Declared in the order they are made: the recorder ends before its
    // server, the server before the folder.
    std::optional<TempDir> dir_;
    std::unique_ptr<SoundServer> ownServer_;
    SoundServer* server_ = nullptr; // ownServer_ or one of suiteServers()
    std::unique_ptr<ChildProcess> recorder_;
    std::optional<Clock::time_point> readyAt_;
};

} // namespace tambrel::testing
