/*
 * Builds the fixtures the writer tests lean on: a signal computed from frame and channel, a writer
 * already in session, and ways to read the result back. Samples go from `pattern` through
 * `appendPattern` into the input, and `finish` waits for the completion. The output can then be
 * checked through its header or its decoded samples. Everything assumes 48 kHz, 16-bit stereo.
 */
#include "tests/writer/writer_test_support.h"

#include "platform/caf/caf_format.h"
#include "platform/caf/caf_writer_options.h"

#include "tests/support/child_process.h"

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sys/mount.h>

namespace tambrel::testing {

namespace fs = std::filesystem;

ScopedTmpfs::ScopedTmpfs(const fs::path& at, const std::string& options, bool readOnly) : at_(at)
{
    std::error_code ec;
    // An error here is not thrown: if the folder is missing, the mount fails and `failure_`
    // carries the reason.
    fs::create_directories(at, ec);
    if (::mount("tmpfs", at.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) == 0)
        mounted_ = true;
    else
        failure_ = std::string("mount -t tmpfs -o ") + options + ": " + std::strerror(errno);
}

ScopedTmpfs::~ScopedTmpfs()
{
    // MNT_DETACH lets the unmount go through even while files on it are still open.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

std::int16_t patternSample(std::int64_t frame, int channel)
{
    // A large odd step walks the whole range; the channel offset keeps the
    // channels apart.
    const std::uint64_t v = std::uint64_t(frame) * 40503u + std::uint64_t(channel) * 21845u + 7u;
    // The odd factor makes values repeat only after 65536 frames. Frame 0 gives 7 and 21852; frame
    // 1, channel 0 gives 40510, stored as -25026.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFF));
}

Samples pattern(std::int64_t firstFrame, std::int64_t frames, int channels)
{
    Samples out;
    out.reserve(std::size_t(frames * channels));
    for (std::int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            out.push_back(patternSample(firstFrame + f, c));
    return out;
}

Samples silence(std::int64_t frames, int channels)
{
    return Samples(std::size_t(frames * channels), 0);
}

AudioOutputSettings outputSettings()
{
    return AudioOutputSettings{.formatID = audioFormatLinearPCM,
                               .sampleRate = 48000,
                               .numberOfChannels = 2,
                               .bitDepth = 16,
                               .isBigEndian = false,
                               .isFloat = false,
                               .isNonInterleaved = false};
}

WriterRig::WriterRig(CafWriterOptions options, CMTime startTime, std::string name)
    : path(dir.file(name)), start(startTime), factory(makeCafWriterFactory(std::move(options)))
{
    auto made = factory->makeAssetWriter(URL::fileURLWithPath(path), FileType::coreAudioFormat);
    // Any early return leaves `writer` and `input` null, so a test must check them before
    // appending or finishing.
    if (!made) return;
    auto candidate = factory->makeAssetWriterInput(MediaType::audio, outputSettings());
    candidate->setExpectsMediaDataInRealTime(true);
    if (!made.value()->canAddInput(*candidate)) return;
    made.value()->addInput(candidate);
    if (!made.value()->startWriting()) return;
    made.value()->startSessionAtSourceTime(start);
    writer = made.value();
    input = candidate;
}

WriterRig::~WriterRig()
{
    // The writer's thread ends before the folder goes.
    input.reset();
    writer.reset();
}

bool WriterRig::appendPattern(std::int64_t first, std::int64_t frames, Layout layout)
{
    // `first` counts from the session start: with a start of 1 s, frame 480 is stamped
    // 48480/48000.
    const CMTime at = makeTime(start.convertScale(48000) + first, 48000);
    OwnedBuffer b(pattern(first, frames), 2, layout, at);
    return input->appendSampleBuffer(b.get());
}

bool WriterRig::finish()
{
    // The completion shares ownership of the flag, so it may still run after the wait has timed
    // out.
    auto done = std::make_shared<std::atomic<bool>>(false);
    writer->finishWriting([done] { done->store(true); });
    return waitFor([&] { return done->load(); });
}

std::int64_t headerFrames(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 8> field{};
    in.seekg(std::streamoff(caf::dataSizeOffset));
    if (!in.read(reinterpret_cast<char*>(field.data()), 8)) return -1;
    std::uint64_t size = 0;
    for (unsigned char b : field)
        size = size << 8 | b;
    // The size counts a 4-byte edit count, then 4 bytes per frame: 192004 gives 48000. A size of
    // -1, CAF's unknown length, also gives -1, just like a failed read.
    return std::int64_t(size - 4) / 4;
}

bool copyLikeCp(const std::string& from, const std::string& to)
{
    auto copied = runCommand(commandLine({"cp", from, to}));
    return copied && copied->ok();
}

Samples fileSamples(const std::string& path)
{
    return readWithLibsndfile(path).samples;
}

} // namespace tambrel::testing
