#include "tests/writer/writer_test_support.h"

#include "platform/caf/caf_format.h"
#include "platform/caf/caf_writer_options.h"

#include <sndfile.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <thread>

namespace tambrel::writertest {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    std::string templ = (fs::temp_directory_path() / "tambrel-writer-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
}

ScopedTmpfs::ScopedTmpfs(const fs::path& at, const std::string& options, bool readOnly) : at_(at)
{
    std::error_code ec;
    fs::create_directories(at, ec);
    if (::mount("tmpfs", at.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) == 0)
        mounted_ = true;
    else
        failure_ = std::string("mount -t tmpfs -o ") + options + ": " + std::strerror(errno);
}

ScopedTmpfs::~ScopedTmpfs()
{
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

std::int16_t patternSample(std::int64_t frame, int channel)
{
    // A large odd step walks the whole range; the channel offset keeps the
    // channels apart.
    const std::uint64_t v = std::uint64_t(frame) * 40503u + std::uint64_t(channel) * 21845u + 7u;
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFF));
}

Samples pattern(std::int64_t firstFrame, std::int64_t frames, int channels)
{
    Samples out;
    out.reserve(std::size_t(frames * channels));
    for (std::int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) out.push_back(patternSample(firstFrame + f, c));
    return out;
}

Samples silence(std::int64_t frames, int channels) { return Samples(std::size_t(frames * channels), 0); }

std::string layoutName(Layout layout)
{
    switch (layout) {
    case Layout::floatInterleaved: return "floatInterleaved";
    case Layout::floatPlanar: return "floatPlanar";
    case Layout::int16Interleaved: return "int16Interleaved";
    case Layout::int16Planar: return "int16Planar";
    }
    return "?";
}

OwnedBuffer::OwnedBuffer(const Samples& interleaved, int channels, Layout layout, CMTime at, double sampleRate)
{
    const bool isFloat = layout == Layout::floatInterleaved || layout == Layout::floatPlanar;
    const bool interleavedOut = layout == Layout::floatInterleaved || layout == Layout::int16Interleaved;
    const std::size_t frames = interleaved.size() / std::size_t(channels);
    const std::size_t bytesPerSample = isFloat ? 4 : 2;
    bytes_.resize(interleaved.size() * bytesPerSample);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < std::size_t(channels); ++c) {
            const std::int16_t v = interleaved[f * std::size_t(channels) + c];
            const std::size_t index = interleavedOut ? f * std::size_t(channels) + c : c * frames + f;
            if (isFloat) {
                const float x = float(v) / 32768.0f;
                std::memcpy(bytes_.data() + index * 4, &x, 4);
            } else {
                std::memcpy(bytes_.data() + index * 2, &v, 2);
            }
        }
    }
    buffer_.dataReady = true;
    buffer_.presentationTimeStamp = at;
    buffer_.format = AudioStreamDescription{sampleRate, std::uint32_t(channels),
                                            isFloat ? SampleFormat::float32 : SampleFormat::int16,
                                            interleavedOut};
    buffer_.frameCount = std::int64_t(frames);
    buffer_.data = bytes_;
}

AudioOutputSettings outputSettings()
{
    return AudioOutputSettings{audioFormatLinearPCM, 48000, 2, 16, false, false, false};
}

WriterRig::WriterRig(CafWriterOptions options, CMTime startTime, std::string name)
    : path(dir.file(name)), start(startTime), factory(makeCafWriterFactory(std::move(options)))
{
    auto made = factory->makeAssetWriter(URL::fileURLWithPath(path), FileType::coreAudioFormat);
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
    const CMTime at = makeTime(start.convertScale(48000) + first, 48000);
    OwnedBuffer b(pattern(first, frames), 2, layout, at);
    return input->appendSampleBuffer(b.get());
}

bool WriterRig::finish()
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    writer->finishWriting([done] { done->store(true); });
    return waitFor([&] { return done->load(); });
}

bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::int64_t headerFrames(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 8> field{};
    in.seekg(std::streamoff(caf::dataSizeOffset));
    if (!in.read(reinterpret_cast<char*>(field.data()), 8)) return -1;
    std::uint64_t size = 0;
    for (unsigned char b : field) size = size << 8 | b;
    return std::int64_t(size - 4) / 4;
}

namespace {

struct CommandOutput {
    int status = -1;
    std::string out;
};

// Runs a shell command (paths here come from our own temporary folder) and
// collects its standard output.
CommandOutput run(const std::string& command)
{
    CommandOutput result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 65536> chunk;
    size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.out.append(chunk.data(), n);
    result.status = ::pclose(pipe);
    return result;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

Samples samplesFromRaw(const std::string& raw)
{
    Samples s(raw.size() / 2);
    if (!s.empty()) std::memcpy(s.data(), raw.data(), s.size() * 2);
    return s;
}

// "Key  : value" lines, as sox --i writes them.
std::string field(const std::string& text, const std::string& key, char separator)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto at = line.find(separator);
        if (at == std::string::npos) continue;
        std::string k = line.substr(0, at);
        while (!k.empty() && k.back() == ' ') k.pop_back();
        if (k != key) continue;
        std::string v = line.substr(at + 1);
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        return v;
    }
    return {};
}

} // namespace

ReaderView readWithLibsndfile(const std::string& path)
{
    ReaderView view;
    view.reader = "libsndfile";
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        view.detail = sf_strerror(nullptr);
        return view;
    }
    view.opened = true;
    view.container = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_CAF ? "caf" : "other";
    view.encoding = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 ? "s16" : "other";
    view.sampleRate = info.samplerate;
    view.channels = info.channels;
    view.frames = info.frames;
    view.samples.resize(std::size_t(info.frames * info.channels));
    const sf_count_t got = sf_readf_short(file, view.samples.data(), info.frames);
    view.samples.resize(std::size_t(got * info.channels));
    sf_close(file);
    view.detail = run("sndfile-info " + quoted(path) + " 2>&1").out;
    return view;
}

ReaderView readWithFfmpeg(const std::string& path)
{
    ReaderView view;
    view.reader = "ffmpeg";
    const CommandOutput probe =
        run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration_ts"
            ":format=format_name -of default=nw=1 " + quoted(path) + " 2>&1");
    view.detail = probe.out;
    if (probe.status != 0) return view;
    view.opened = true;
    view.container = field(probe.out, "format_name", '=');
    view.encoding = field(probe.out, "codec_name", '=') == "pcm_s16le" ? "s16" : "other";
    view.sampleRate = std::atoi(field(probe.out, "sample_rate", '=').c_str());
    view.channels = std::atoi(field(probe.out, "channels", '=').c_str());
    const std::string duration = field(probe.out, "duration_ts", '=');
    view.frames = duration == "N/A" || duration.empty() ? 0 : std::atoll(duration.c_str());
    view.samples = samplesFromRaw(
        run("ffmpeg -nostdin -v error -i " + quoted(path) + " -f s16le -acodec pcm_s16le - 2>/dev/null").out);
    return view;
}

ReaderView readWithSox(const std::string& path)
{
    ReaderView view;
    view.reader = "sox";
    const CommandOutput info = run("sox --i " + quoted(path) + " 2>&1");
    view.detail = info.out;
    if (info.status != 0) return view;
    view.opened = true;
    view.container = run("sox --i -t " + quoted(path) + " 2>&1").out;
    while (!view.container.empty() && view.container.back() == '\n') view.container.pop_back();
    view.encoding = field(info.out, "Sample Encoding", ':') == "16-bit Signed Integer PCM" ? "s16" : "other";
    view.sampleRate = std::atoi(field(info.out, "Sample Rate", ':').c_str());
    view.channels = std::atoi(field(info.out, "Channels", ':').c_str());
    // "00:00:01.00 = 48000 samples ~ 75 CDDA sectors"; absent for an empty file.
    const std::string duration = field(info.out, "Duration", ':');
    const auto eq = duration.find('=');
    view.frames = eq == std::string::npos ? 0 : std::atoll(duration.c_str() + eq + 1);
    view.samples = samplesFromRaw(
        run("sox " + quoted(path) + " -t raw -e signed-integer -b 16 -L - 2>/dev/null").out);
    return view;
}

bool copyLikeCp(const std::string& from, const std::string& to)
{
    return run("cp " + quoted(from) + " " + quoted(to)).status == 0;
}

std::vector<ReaderView> readWithAll(const std::string& path)
{
    return {readWithLibsndfile(path), readWithFfmpeg(path), readWithSox(path)};
}

Samples fileSamples(const std::string& path) { return readWithLibsndfile(path).samples; }

} // namespace tambrel::writertest
