// A disk that fills up mid-recording, through the real binary: one line for
// the episode, the recording resumes at its place when space returns, and a
// host that never reads standard error still gets a stop in the usual time.
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/gtest_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tambrel::testing {
namespace {

namespace fs = std::filesystem;

// A small tmpfs for the recording, and a file that takes all its space but
// `leave` bytes until freed.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& at) : at_(at)
    {
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=2m") == 0)
            mounted_ = true;
        else
            failure_ = std::string("mount -t tmpfs -o size=2m: ") + std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& failure() const { return failure_; }
    fs::path file(const std::string& name) const { return at_ / name; }

    void fill(std::size_t leave)
    {
        const fs::path filler = at_ / "filler";
        {
            std::ofstream out(filler, std::ios::binary | std::ios::app);
            const std::vector<char> block(4096, 'x');
            while (out.write(block.data(), std::streamsize(block.size())) && out.flush()) {
            }
        }
        const auto size = fs::file_size(filler);
        fs::resize_file(filler, size > leave ? size - leave : 0);
    }
    void free() { fs::remove(at_ / "filler"); }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string failure_;
};

#define TAMBREL_REQUIRE_SMALL_DISK(disk)                                                                     \
    do {                                                                                                     \
        if (!(disk).mounted()) {                                                                             \
            if (everythingMustRun()) GTEST_FAIL() << (disk).failure();                                       \
            GTEST_SKIP() << (disk).failure();                                                                \
        }                                                                                                    \
    } while (false)

class FullDiskTest : public EndToEndTest, public ::testing::WithParamInterface<ServerKind> {};

TEST_P(FullDiskTest, OneLinePerEpisodeAndTheRecordingResumesInPlace)
{
    SmallDisk disk(dir() / "small");
    TAMBREL_REQUIRE_SMALL_DISK(disk);
    if (!startServerForExactAudio(GetParam())) return;
    auto playing = PlayingSignal::start(server(), 61, 8s);
    ASSERT_TRUE(playing) << playing.error().description;
    disk.fill(96 * 1024); // about half a second of audio
    const std::string out = disk.file("rec.caf").string();
    if (!startRecording(out)) return;
    auto& process = recorder();

    ASSERT_TRUE(process.waitForStderrText("\n", 5s)) << "the full disk was never reported";
    std::this_thread::sleep_for(1s);
    const auto freedAt = Clock::now();
    disk.free();
    ASSERT_TRUE((*playing)->waitForHeard(freedAt, 1500ms, 10s)) << (*playing)->describeReference();
    const auto stopAt = Clock::now();
    EXPECT_FALSE(process.signal(SIGTERM));
    auto exit = process.waitForExit(exitTimeout);
    ASSERT_TRUE(exit) << "still running after SIGTERM";
    EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();
    reportMeasure("stop_ms", msBetween(stopAt, exit->at), "ms");

    auto lines = process.stderrLines();
    ASSERT_EQ(lines.size(), 1u) << process.stderrText();
    EXPECT_EQ(lines[0].text.rfind("ERROR: append failed: ", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find(std::strerror(ENOSPC)), std::string::npos) << lines[0].text;
    EXPECT_EQ(process.stdoutText(), "READY\n");

    const Samples recorded = expectReadableCaf(out);
    const ReferenceComparison judged = (*playing)->judge(recorded);
    const Alignment& alignment = judged.recording;
    ASSERT_TRUE(alignment.found) << alignment.describe();
    EXPECT_EQ(alignment.strayFrames, 0) << alignment.describe();
    // The file's timeline is the wall clock's: the episode is silence of its
    // own length, and the audio after it sits where it played. Cycles the
    // server missed for every reader (see ReferenceComparison) may add
    // silence of their own, and so may a player that ran late during the
    // episode: the reference holds that silence (on a loaded machine up to
    // 175 ms in all, in 240-frame steps on PulseAudio), the file holds it
    // inside the episode's.
    const std::int64_t playedSpan = alignment.playedEnd - alignment.playedStart;
    const std::int64_t recordedSpan = alignment.recordedEnd - alignment.recordedStart -
                                      judged.sharedLengthChange() - judged.referenceChangeInsideOwn();
    EXPECT_LE(std::abs(playedSpan - recordedSpan), testRate / 100) << judged.describe();
    std::int64_t missing = 0;
    for (const auto& d : alignment.discontinuities)
        missing += d.dropped + d.mismatched;
    reportMeasure("episode_silence_ms", millisecondsOf(missing), "ms");
    EXPECT_GT(millisecondsOf(missing), 800.0) << alignment.describe();
    auto heard = (*playing)->heardBy(stopAt);
    ASSERT_TRUE(heard);
    const double tailMs = millisecondsOf(*heard - alignment.playedEnd);
    reportMeasure("missing_before_stop_ms", tailMs, "ms");
    EXPECT_LT(tailMs, 250.0) << "the recording did not resume: " << alignment.describe();
}

// Standard error is a pipe the host never reads, already full; the disk is
// full for the whole recording. The line cannot be written, and the stop
// must not wait for it.
TEST_P(FullDiskTest, AnUnreadStandardErrorDoesNotHoldUpTheStop)
{
    SmallDisk disk(dir() / "small");
    TAMBREL_REQUIRE_SMALL_DISK(disk);
    if (!startServer(GetParam())) return;
    auto playing = PlayingSignal::start(server(), 71, 8s);
    ASSERT_TRUE(playing) << playing.error().description;

    const fs::path fifo = dir() / "stderr";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int readEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // held, never read
    ASSERT_GE(readEnd, 0);
    {
        const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(filler, 0);
        const std::string block(4096, 'x');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        while (::write(filler, block.data(), 1) > 0) {
        }
        ::close(filler);
    }

    disk.fill(48 * 1024);
    const std::string out = disk.file("rec.caf").string();
    if (!spawnRecorderCommand(
            {"/bin/sh", "-c", "exec \"$0\" --out \"$1\" 2>\"$2\"", TAMBREL_BINARY, out, fifo.string()}))
        return;
    auto& process = recorder();
    if (!waitForReady()) return;
    ASSERT_TRUE((*playing)->waitForHeard(readyAt(), 1500ms, 10s)) << (*playing)->describeReference();

    const auto stopAt = Clock::now();
    EXPECT_FALSE(process.signal(SIGTERM));
    auto exit = process.waitForExit(exitTimeout);
    ::close(readEnd);
    ASSERT_TRUE(exit) << "still running after SIGTERM";
    EXPECT_TRUE(exit->exitedWith(0)) << exit->describe();
    const double stopMs = msBetween(stopAt, exit->at);
    reportMeasure("stop_ms", stopMs, "ms");
    // The watchdog would end it at 5000 ms; the stop itself takes tens of
    // milliseconds, up to a second in a sanitizer build on a busy machine.
    EXPECT_LT(stopMs, 2500.0);
    expectReadableCaf(out);
}

INSTANTIATE_TEST_SUITE_P(Servers, FullDiskTest,
                         ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire), ServerKindName());

} // namespace
} // namespace tambrel::testing
