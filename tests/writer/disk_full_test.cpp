// Write errors on the writer thread. A full disk (or quota, or file size
// limit) is an episode: reported once through a refused append, then the
// input is not ready until the disk takes writes again, and the recording
// goes on at its place on the timeline with silence for what was missed.
// An error that cannot heal is reported once and ends writing for good.
#include "tests/writer/writer_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace tambrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t bufferFrames = 480; // 10 ms

// The process's file-size limit, with SIGXFSZ ignored so that an oversized
// write fails with EFBIG instead of ending the process.
class ScopedFileSizeLimit {
public:
    ScopedFileSizeLimit()
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~ScopedFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

    void lower(rlim_t bytes)
    {
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    void lift() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

// Takes all the free space of a file system but `leave` bytes, and gives it
// back.
class Filler {
public:
    explicit Filler(std::string path) : path_(std::move(path)) {}
    ~Filler() { fs::remove(path_); }
    Filler(const Filler&) = delete;
    Filler& operator=(const Filler&) = delete;

    void fill(std::size_t leave)
    {
        std::ofstream out(path_, std::ios::binary | std::ios::app);
        const std::vector<char> block(4096, 'x');
        // tmpfs counts whole pages: write until nothing more fits, then give
        // back what should stay free.
        while (out.write(block.data(), std::streamsize(block.size())) && out.flush()) {
        }
        out.close();
        const auto size = fs::file_size(path_);
        fs::resize_file(path_, size > leave ? size - leave : 0);
    }
    void free() { fs::resize_file(path_, 0); }

private:
    std::string path_;
};

// A started writer for `path`, with its input.
struct Recording {
    Recording(const std::string& at, CafWriterOptions options) : path(at)
    {
        auto factory = makeCafWriterFactory(std::move(options));
        auto made = factory->makeAssetWriter(URL::fileURLWithPath(path), FileType::coreAudioFormat);
        if (!made) return;
        input = factory->makeAssetWriterInput(MediaType::audio, outputSettings());
        made.value()->addInput(input);
        if (!made.value()->startWriting()) return;
        made.value()->startSessionAtSourceTime(makeTime(0, 48000));
        writer = made.value();
    }
    bool finish()
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        writer->finishWriting([done] { done->store(true); });
        const bool finished = waitFor([&] { return done->load(); });
        input.reset();
        writer.reset(); // the writer thread has ended
        return finished;
    }

    std::string path;
    std::shared_ptr<AssetWriter> writer;
    std::shared_ptr<AssetWriterInput> input;
};

// Plays 10 ms buffers into the writer as the session does: appended while
// the input is ready, dropped otherwise; a refused append is a console line.
// Remembers which buffers went in, to know what the file must hold.
struct Player {
    explicit Player(Recording& recording) : rec(recording) {}

    Recording& rec;
    std::int64_t next = 0; // timeline frame of the next buffer
    std::vector<std::string> lines;
    Samples expected;
    std::size_t takenEnd = 0; // samples up to the end of the last buffer taken

    // Plays one buffer; true when the writer took it.
    bool play()
    {
        bool taken = false;
        if (rec.input->isReadyForMoreMediaData()) {
            OwnedBuffer b(pattern(next, bufferFrames), 2, Layout::floatInterleaved, makeTime(next, 48000));
            taken = rec.input->appendSampleBuffer(b.get());
            if (!taken) lines.push_back(rec.writer->error() ? rec.writer->error()->description : "unknown");
        }
        const Samples part = taken ? pattern(next, bufferFrames) : silence(bufferFrames);
        expected.insert(expected.end(), part.begin(), part.end());
        if (taken) takenEnd = expected.size();
        next += bufferFrames;
        return taken;
    }
    // Plays at about ten times real time until `until` holds, or 20 s of
    // audio have gone by.
    bool playUntil(const std::function<bool()>& until)
    {
        for (int i = 0; i < 2000; ++i) {
            if (until()) return true;
            play();
            std::this_thread::sleep_for(1ms);
        }
        return until();
    }
    // The file ends with the last buffer taken.
    Samples expectedFile() const { return Samples(expected.begin(), expected.begin() + long(takenEnd)); }
};

CafWriterOptions quickOptions()
{
    CafWriterOptions options;
    options.flushInterval = 5ms;
    options.retryInterval = 10ms;
    return options;
}

enum class Limit { smallFileSystem, fileSizeLimit };

struct DiskCase {
    const char* name;
    Limit limit;
    int errnoValue;
};

void PrintTo(const DiskCase& c, std::ostream* os)
{
    *os << c.name;
}

class FullDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(FullDisk, EachEpisodeIsReportedOnceAndTheRecordingResumesInPlace)
{
    const DiskCase& c = GetParam();
    TempDir dir;
    std::optional<ScopedTmpfs> mount;
    std::optional<ScopedFileSizeLimit> sizeLimit;
    fs::path folder = dir.path();
    if (c.limit == Limit::smallFileSystem) {
        folder /= "small";
        mount.emplace(folder, "size=512k", false);
        TAMBREL_REQUIRE_MOUNTED(*mount);
    } else {
        sizeLimit.emplace();
    }
    std::optional<Filler> filler;
    if (mount) filler.emplace((folder / "filler").string());
    const std::string path = (folder / "take.caf").string();
    Recording rig(path, quickOptions());
    ASSERT_TRUE(rig.writer);

    Player player(rig);
    for (int episode = 1; episode <= 2; ++episode) {
        // About 0.3 s more fit.
        if (filler) filler->fill(64 * 1024);
        if (sizeLimit) sizeLimit->lower(rlim_t(fs::file_size(path)) + 64 * 1024);
        ASSERT_TRUE(player.playUntil([&] { return player.lines.size() == std::size_t(episode); }))
            << "episode " << episode << " was never reported";

        // While the disk stays full nothing is taken and nothing more is said.
        for (int i = 0; i < 30; ++i) {
            EXPECT_FALSE(player.play()) << "episode " << episode << ", buffer " << i;
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(player.lines.size(), std::size_t(episode));

        if (filler) filler->free();
        if (sizeLimit) sizeLimit->lift();
        ASSERT_TRUE(player.playUntil([&] { return rig.input->isReadyForMoreMediaData(); }))
            << "the writer never took audio again after episode " << episode;
        for (int taken = 0; taken < 20;)
            if (player.play()) ++taken;
        // Filling the disk while the writer still writes would race it.
        ASSERT_TRUE(waitFor([&] { return headerFrames(path) * 2 == std::int64_t(player.takenEnd); }));
    }
    ASSERT_EQ(player.lines.size(), 2u);
    for (const std::string& line : player.lines) {
        EXPECT_NE(line.find(std::strerror(c.errnoValue)), std::string::npos) << line;
        EXPECT_NE(line.find("audio"), std::string::npos) << line;
        EXPECT_NE(line.find(path), std::string::npos) << line;
    }
    ASSERT_TRUE(rig.finish());
    sizeLimit.reset();

    const Samples expected = player.expectedFile();
    for (const ReaderView& v : readWithAllReaders(path)) {
        ASSERT_TRUE(v.opened) << v.reader << ": " << v.describe();
        EXPECT_EQ(v.channels, 2) << v.reader;
        EXPECT_EQ(v.samples.size(), expected.size()) << v.reader;
        EXPECT_TRUE(v.samples == expected) << v.reader << ": every buffer taken is at its place, "
                                           << "the rest is silence";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FullDisk,
                         ::testing::Values(DiskCase{"smallFileSystem", Limit::smallFileSystem, ENOSPC},
                                           DiskCase{"fileSizeLimit", Limit::fileSizeLimit, EFBIG}),
                         [](const auto& row) { return std::string(row.param.name); });

// The file's descriptor is gone (EBADF): nothing will ever take the audio.
// Reported once, then the input is never ready again; finishing completes
// and the file keeps what was written before.
TEST(WriteError, ThatCannotHealIsReportedOnceAndEndsWriting)
{
    TempDir dir;
    Recording rig(dir.file("take.caf"), quickOptions());
    ASSERT_TRUE(rig.writer);
    Player player(rig);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(player.play());
    ASSERT_TRUE(waitFor([&] { return headerFrames(rig.path) == player.next; }));

    // Find the writer's descriptor and close it behind its back.
    int fd = -1;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == fs::path(rig.path)) fd = std::stoi(entry.path().filename());
    }
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::close(fd), 0);
    ASSERT_TRUE(player.playUntil([&] { return !player.lines.empty(); }));
    // Park the number on /dev/null so that nothing else of ours gets it
    // while the writer still holds it.
    const int parked = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(parked, 0);
    if (parked != fd) {
        ASSERT_EQ(::dup2(parked, fd), fd);
        ::close(parked);
    }

    EXPECT_NE(player.lines[0].find(std::strerror(EBADF)), std::string::npos) << player.lines[0];
    for (int i = 0; i < 30; ++i) {
        EXPECT_FALSE(rig.input->isReadyForMoreMediaData());
        player.play();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(player.lines.size(), 1u);
    EXPECT_TRUE(rig.finish());
    EXPECT_TRUE(fileSamples(rig.path) == pattern(0, 10 * bufferFrames));
}

} // namespace
} // namespace tambrel::testing
