// The session's side of the process contract: which of a failed start and a
// stop request speaks for the process, what may stand at the output path,
// and a location that cannot be used.
#include "tests/unit/session_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

namespace tambrel::testing {
namespace {

namespace fs = std::filesystem;

struct Probe {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::function<void()> make() const
    {
        return [calls = calls] { ++*calls; };
    }
};

class StartRace : public SessionTest {
protected:
    void settle()
    {
        platform.threads->joinAll();
        platform.captureService->stream->drainAudioQueue();
    }
};

// The real service fails a start it is asked to stop; the scripted stream
// does the same. That failure belongs to the stop: not to be reported, and
// the stop still completes (its completion is the process's exit 0).
TEST_F(StartRace, AStartFailedByTheStopIsLeftToTheStop)
{
    platform.captureService->stream->startAnswer = Answer::silent;
    makeSession();
    Status started;
    std::thread startTask([&] { started = session->start(); });
    ASSERT_TRUE(platform.log->waitFor("startCapture"));
    Probe done;
    session->stop(done.make());
    startTask.join();
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->localizedDescription(), "The capture was stopped before it started");
    EXPECT_FALSE(session->claimStartFailure());
    settle();
    EXPECT_EQ(*done.calls, 1);
}

// A stop before the stream exists completes at once; a start failure after
// it is still the stop's.
TEST_F(StartRace, AFailureAfterAStopWithoutStreamIsNotReported)
{
    platform.captureService->contentAnswer = Answer::fail;
    makeSession();
    Probe done;
    session->stop(done.make());
    EXPECT_EQ(*done.calls, 1);
    EXPECT_TRUE(session->start().has_value());
    EXPECT_FALSE(session->claimStartFailure());
}

// A real failure with no stop before it is reported; a stop after that
// leaves the process to the failure's exit (no exit 0 racing status 2).
TEST_F(StartRace, AFailureBeforeAnyStopIsReportedAndTheStopStandsAside)
{
    platform.captureService->stream->startAnswer = Answer::fail;
    makeSession();
    ASSERT_TRUE(session->start().has_value());
    EXPECT_TRUE(session->claimStartFailure());
    EXPECT_TRUE(session->claimStartFailure()); // asking again changes nothing
    Probe done;
    session->stop(done.make());
    settle();
    EXPECT_EQ(*done.calls, 0);
    EXPECT_EQ(platform.log->count("stopCapture"), 0u);
}

// The writer refusing to start at the first buffer is the start's last
// failure, and is settled with a stop request the same way: whichever came
// first speaks for the process, and the other stands aside.
struct RefusedWriterCase {
    const char* name;
    bool stopFirst;
    std::vector<std::string> lines;
    std::vector<int> exits;
    int stopCompletions;
    std::size_t stopCalls;
    friend void PrintTo(const RefusedWriterCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedWriterRace : public StartRace, public ::testing::WithParamInterface<RefusedWriterCase> {};

TEST_P(RefusedWriterRace, SettlesOnceWithTheStop)
{
    const RefusedWriterCase& c = GetParam();
    FakeStream& stream = *platform.captureService->stream;
    stream.stopAnswer = Answer::silent;
    startRecording();
    platform.mediaWriter->writer->startWritingResult = false;
    Probe done;
    if (c.stopFirst) {
        session->stop(done.make());
        ASSERT_TRUE(platform.log->waitFor("stopCapture"));
    }
    deliverAudio(0);
    deliverAudio(480); // never asks the writer again
    if (!c.stopFirst) session->stop(done.make());
    stream.fireHeldStop();
    settle();
    EXPECT_EQ(recorded.errors(), c.lines);
    EXPECT_EQ(recorded.exitStatuses(), c.exits);
    EXPECT_TRUE(recorded.outputs().empty());
    EXPECT_EQ(*done.calls, c.stopCompletions);
    EXPECT_EQ(platform.log->count("stopCapture"), c.stopCalls);
    EXPECT_EQ(platform.log->count("startWriting"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Orders, RefusedWriterRace,
                         ::testing::Values(
                             // The stop's exit 0 follows, and no line: as with any stop before READY.
                             RefusedWriterCase{.name = "stop_in_flight",
                                               .stopFirst = true,
                                               .lines = {},
                                               .exits = {},
                                               .stopCompletions = 1,
                                               .stopCalls = 1},
                             // The failure's exit 3 ends the process; the stop does nothing.
                             RefusedWriterCase{.name = "refusal_first",
                                               .stopFirst = false,
                                               .lines = {"ERROR: startWriting failed: unknown"},
                                               .exits = {3},
                                               .stopCompletions = 0,
                                               .stopCalls = 0}),
                         [](const auto& p) { return std::string(p.param.name); });

void bindSocket(const fs::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
}

struct StandingCase {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* said;
    friend void PrintTo(const StandingCase& c, std::ostream* os) { *os << c.name; }
};

class NotAFile : public SessionTest, public ::testing::WithParamInterface<StandingCase> {};

// Only a file or a link is replaced: anything else at the path ends the
// start with an error that names it, before a writer is made, untouched.
TEST_P(NotAFile, EndsTheStartAndIsLeftAsItWas)
{
    const fs::path path = dir / "out.caf";
    GetParam().make(path);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    makeSession("out.caf");
    const Status result = session->start();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->domain, posixErrorDomain);
    EXPECT_EQ(result->code, EEXIST);
    EXPECT_EQ(result->localizedDescription(),
              "cannot replace " + path.string() + ": " + GetParam().said +
                  " stands there, and only a file or a symbolic link is replaced; it was left as it is");
    EXPECT_EQ(platform.log->calls().back(), "checkReplaceable");
    EXPECT_EQ(platform.log->count("removeItem"), 0u);
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // Nor does the file manager's removal take it, whoever asks.
    EXPECT_TRUE(platform.fileManager->removeItem(session->outputURL).has_value());
    EXPECT_EQ(::lstat(path.c_str(), &after), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NotAFile,
    ::testing::Values(StandingCase{"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                                   "a named pipe (FIFO)"},
                      StandingCase{"character_device",
                                   [](const fs::path& p) {
                                       if (::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
                                           GTEST_SKIP()
                                               << "cannot make a device node here: " << std::strerror(errno);
                                   },
                                   "a character device"},
                      StandingCase{"socket", bindSocket, "a socket"}),
    [](const auto& p) { return std::string(p.param.name); });

// A relative path whose working directory was removed: the start fails at
// the folder step with the location's own reason, and makes nothing.
TEST_F(SessionTest, AnUnusableLocationEndsTheStartAtTheFolderStep)
{
    char saved[4096];
    ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
    const fs::path gone = dir / "gone";
    fs::create_directory(gone);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    const URL location = URL::fileURLWithPath("rec/out.caf");
    ASSERT_EQ(::chdir(saved), 0);
    session = AudioCapture::init(location, platform.services(), recorded.host(), steadyDelayClock());

    const Status result = session->start();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(location.unusableReason());
    EXPECT_EQ(*result, *location.unusableReason());
    EXPECT_EQ(platform.log->calls().back(), "getShareableContent");
    EXPECT_FALSE(fs::exists(fs::path(saved) / "rec"));
}

} // namespace
} // namespace tambrel::testing
