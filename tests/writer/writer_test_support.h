// What the writer tests share beyond tests/support: a test signal whose every
// sample says where it belongs, a started writer, small file systems of their
// own, and the header as the file states it.
#pragma once

#include "platform/caf/caf_writer_factory.h"
#include "platform/caf/caf_writer_options.h"
#include "platform/media_services.h"
#include "tests/support/audio_file.h"
#include "tests/support/owned_buffer.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tambrel::testing {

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
#define TAMBREL_REQUIRE_MOUNTED(mount)                                                                       \
    do {                                                                                                     \
        if (!(mount).mounted()) {                                                                            \
            if (::tambrel::testing::everythingMustRun()) GTEST_FAIL() << (mount).failure();                  \
            GTEST_SKIP() << (mount).failure();                                                               \
        }                                                                                                    \
    } while (false)

// Sample `channel` of timeline frame `frame`: distinct for neighbouring
// frames and channels, covering the whole 16-bit range, so a shifted,
// doubled or swapped sample shows.
std::int16_t patternSample(std::int64_t frame, int channel);
Samples pattern(std::int64_t firstFrame, std::int64_t frames, int channels = 2);
Samples silence(std::int64_t frames, int channels = 2);

AudioOutputSettings outputSettings(); // the session's seven keys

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

// The data size the file's header claims, in frames of 2 channels.
std::int64_t headerFrames(const std::string& path);

// Copies with cp(1): read up to the end of the file, as people copy a file
// that is still being written.
bool copyLikeCp(const std::string& from, const std::string& to);

// Samples as the test's own reference reader (libsndfile) sees them.
Samples fileSamples(const std::string& path);

} // namespace tambrel::testing
