// A write error on the writer thread: the writer fails with the system's
// reason and what it was writing, later appends are refused, finishing still
// completes, and everything written before stays readable.
#include "tests/writer/writer_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/resource.h>

namespace tambrel::writertest {
namespace {

// The process's file-size limit lowered for the scope, with SIGXFSZ ignored
// so that an oversized write fails with EFBIG instead of ending the process.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~ScopedFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

enum class Limit { smallFileSystem, fileSizeLimit };

struct DiskCase {
    const char* name;
    Limit limit;
    int errnoValue;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class FullDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(FullDisk, FailsTheWriterAndKeepsWhatWasWritten)
{
    const DiskCase& c = GetParam();
    TempDir dir;
    std::optional<ScopedTmpfs> mount;
    std::string folder = dir.path().string();
    if (c.limit == Limit::smallFileSystem) {
        mount.emplace(dir.path() / "small", "size=64k", false);
        if (!mount->mounted()) GTEST_SKIP() << "no small file system: " << mount->failure();
        folder = (dir.path() / "small").string();
    }
    std::optional<ScopedFileSizeLimit> sizeLimit;
    if (c.limit == Limit::fileSizeLimit) sizeLimit.emplace(64 * 1024);

    const std::string path = folder + "/take.caf";
    auto factory = makeCafWriterFactory();
    auto writer = factory->makeAssetWriter(URL::fileURLWithPath(path), FileType::coreAudioFormat).value();
    auto input = factory->makeAssetWriterInput(MediaType::audio, outputSettings());
    writer->addInput(input);
    ASSERT_TRUE(writer->startWriting());
    writer->startSessionAtSourceTime(makeTime(0, 48000));

    // 64 KiB is about 0.34 s; append until the writer thread has hit the limit.
    std::int64_t taken = 0;
    ASSERT_TRUE(waitFor([&] {
        while (input->isReadyForMoreMediaData() && taken < 60 * 48000) {
            OwnedBuffer b(pattern(taken, 480), 2, Layout::floatInterleaved, makeTime(taken, 48000));
            if (!input->appendSampleBuffer(b.get())) return true;
            taken += 480;
        }
        return false;
    })) << "appends kept being taken";

    ASSERT_TRUE(writer->error());
    const std::string text = writer->error()->description;
    EXPECT_NE(text.find(std::strerror(c.errnoValue)), std::string::npos) << text;
    EXPECT_NE(text.find("audio"), std::string::npos) << text;
    EXPECT_NE(text.find(path), std::string::npos) << text;
    EXPECT_EQ(writer->error()->code, c.errnoValue);

    // Still refused, with the same reason.
    OwnedBuffer more(pattern(taken, 480), 2, Layout::floatInterleaved, makeTime(taken, 48000));
    EXPECT_FALSE(input->appendSampleBuffer(more.get()));
    EXPECT_EQ(writer->error()->description, text);

    auto done = std::make_shared<std::atomic<int>>(0);
    writer->finishWriting([done] { ++*done; });
    ASSERT_TRUE(waitFor([&] { return done->load() == 1; }));
    input.reset();
    writer.reset();
    sizeLimit.reset();

    for (const ReaderView& v : readWithAll(path)) {
        ASSERT_TRUE(v.opened) << v.reader << ": " << v.detail;
        EXPECT_EQ(v.channels, 2) << v.reader;
        const std::int64_t frames = std::int64_t(v.samples.size() / 2);
        EXPECT_GT(frames, 10000) << v.reader << " holds what fitted";
        EXPECT_LT(frames, 16384) << v.reader;
        EXPECT_TRUE(v.samples == pattern(0, frames)) << v.reader;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FullDisk,
                         ::testing::Values(DiskCase{"smallFileSystem", Limit::smallFileSystem, ENOSPC},
                                           DiskCase{"fileSizeLimit", Limit::fileSizeLimit, EFBIG}),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace tambrel::writertest
