// What the writer tests share: a private folder, a test signal whose every
// sample says where it belongs, buffers in each layout the capture delivers,
// a started writer, and the independent readers of the finished file.
#pragma once

#include "platform/caf/caf_writer_factory.h"
#include "platform/caf/caf_writer_options.h"
#include "platform/media_services.h"
#include "tests/support/sound_server.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tambrel::writertest {

using Samples = std::vector<std::int16_t>;  // interleaved

// Removed with its contents when it goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A tmpfs mounted for the scope; mounted() is false (with the reason) where
// this process may not mount.
class ScopedTmpfs {
public:
    ScopedTmpfs(const std::filesystem::path& at, const std::string& options, bool readOnly);
    ~ScopedTmpfs();
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& failure() const { return failure_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string failure_;
};

// A test that needs its own small file system mounts it here; where this
// process may not mount, the test is skipped with the reason, and on CI,
// where tests run as root, it fails instead.
#define TAMBREL_REQUIRE_MOUNTED(mount)                                                      \
    do {                                                                                    \
        if (!(mount).mounted()) {                                                           \
            if (::tambrel::testing::everythingMustRun()) GTEST_FAIL() << (mount).failure(); \
            GTEST_SKIP() << (mount).failure();                                              \
        }                                                                                   \
    } while (false)

// Sample `channel` of timeline frame `frame`: distinct for neighbouring
// frames and channels, covering the whole 16-bit range, so a shifted,
// doubled or swapped sample shows.
std::int16_t patternSample(std::int64_t frame, int channel);
Samples pattern(std::int64_t firstFrame, std::int64_t frames, int channels = 2);
Samples silence(std::int64_t frames, int channels = 2);

enum class Layout { floatInterleaved, floatPlanar, int16Interleaved, int16Planar };
std::string layoutName(Layout layout);

// A sample buffer with storage of its own. Float samples are v / 32768, which
// convert back to v exactly.
class OwnedBuffer {
public:
    OwnedBuffer(const Samples& interleaved, int channels, Layout layout, CMTime at,
                double sampleRate = 48000);
    OwnedBuffer(const OwnedBuffer&) = delete;
    OwnedBuffer& operator=(const OwnedBuffer&) = delete;
    SampleBuffer& buffer() { return buffer_; }
    const SampleBuffer& get() const { return buffer_; }

private:
    std::vector<std::byte> bytes_;
    SampleBuffer buffer_;
};

AudioOutputSettings outputSettings();  // the session's seven keys

// A writer for a file in its own folder, input added, writing and session
// started at `start`.
struct WriterRig {
    explicit WriterRig(CafWriterOptions options = {}, CMTime start = makeTime(0, 48000),
                       std::string name = "out.caf");
    ~WriterRig();

    // Appends pattern frames [first, first + frames) stamped at `first`.
    bool appendPattern(std::int64_t first, std::int64_t frames, Layout layout = Layout::floatInterleaved);
    // finishWriting; true once the completion has run (within a deadline).
    bool finish();

    TempDir dir;
    std::string path;
    CMTime start;
    std::shared_ptr<MediaWriterFactory> factory;
    std::shared_ptr<AssetWriter> writer;
    std::shared_ptr<AssetWriterInput> input;
};

// Polls until the predicate holds or the deadline passes.
bool waitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The data size the file's header claims, in frames of 2 channels.
std::int64_t headerFrames(const std::string& path);

// What one independent reader makes of a file.
struct ReaderView {
    std::string reader;
    bool opened = false;
    std::string detail;  // the reader's words, for failure messages
    std::string container;
    std::string encoding;
    int sampleRate = 0;
    int channels = 0;
    std::int64_t frames = -1;  // as the reader reports it
    Samples samples;           // as the reader decodes them
};
ReaderView readWithLibsndfile(const std::string& path);
ReaderView readWithFfmpeg(const std::string& path);
ReaderView readWithSox(const std::string& path);
std::vector<ReaderView> readWithAll(const std::string& path);

// Copies with cp(1): read up to the end of the file, as people copy a file
// that is still being written.
bool copyLikeCp(const std::string& from, const std::string& to);

// Samples as the test's own reference reader (libsndfile) sees them.
Samples fileSamples(const std::string& path);

} // namespace tambrel::writertest
