/*
 * Decodes one sound file through three separate readers, libsndfile within the process and ffmpeg
 * and sox as child commands, and puts each result into a ReaderView with the same fields, so tests
 * can hold them to the same checks. A reader function takes the format from the header or the
 * tool's report, then decodes 16-bit samples from the asked frame on. A failure that ends the read
 * early leaves opened false and the reader's message in error. Text reports pass through fieldOf
 * and numberOr, raw output through samplesFromBytes, and levelOf measures decoded samples.
 */
#include "tests/support/audio_file.h"

#include "tests/support/child_process.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>

namespace tambrel::testing {
namespace {

// Lets unique_ptr close the file on every return path. unique_ptr does not call its deleter for a
// null pointer, so a failed open closes nothing.
struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

// "key : value" or "key=value" lines of a tool's report.
std::string fieldOf(const std::string& text, const std::string& key, char separator)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the first separator, so the value may contain more of them, as a duration such
        // as 00:00:01 does.
        auto sep = line.find(separator);
        if (sep == std::string::npos) continue;
        std::string name = line.substr(0, sep);
        // For a name of blanks only, find_first_not_of gives npos and the erase empties the
        // string; in the next line npos + 1 wraps to 0, which is a valid position there.
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        // The whole name must match, and the first matching line wins.
        if (name != key) continue;
        std::string value = line.substr(sep + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r") + 1);
        return value;
    }
    // A missing key reads as empty text, which numberOr turns into its fallback.
    return {};
}

// Base 0 accepts hexadecimal with a 0x prefix as well as decimal. Text after the number is
// ignored, so "48000 samples" gives 48000; empty text, text without a leading number and values
// out of range make stoll throw and give the fallback.
long long numberOr(const std::string& text, long long fallback)
{
    try {
        std::size_t used = 0;
        long long value = std::stoll(text, &used, 0);
        return used > 0 ? value : fallback;
    } catch (...) {
        return fallback;
    }
}

// Takes two bytes per sample and drops an odd last byte: 5 bytes give 2 samples. The bytes are
// copied without swapping, so little-endian input needs a little-endian host.
Samples samplesFromBytes(const std::string& bytes)
{
    Samples samples(bytes.size() / 2);
    // An empty vector's data() may be null, which memcpy must not be given.
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Cuts the text in place before its first newline; text without one stays whole.
void firstLineOf(std::string& text)
{
    auto end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
}

} // namespace

// Looks for "caf" within the container's name instead of comparing the whole, as the readers word
// it differently.
bool ReaderView::isCafStereo48k() const
{
    return opened && container.find("caf") != std::string::npos && sampleRate == testRate &&
           channels == testChannels && signed16LittleEndian;
}

// One line for a test's failure message. A file that did not open shows just the error, since the
// other fields may be unset.
std::string ReaderView::describe() const
{
    std::ostringstream out;
    out << reader << ": ";
    if (!opened) {
        out << "does not open (" << error << ")";
        return out.str();
    }
    out << container << ", " << encoding << ", " << sampleRate << " Hz, " << channels << " ch, " << frames()
        << " frames decoded";
    if (headerFrames >= 0) out << ", header says " << headerFrames;
    return out.str();
}

ReaderView readWithLibsndfile(const std::string& path, std::int64_t fromFrame)
{
    ReaderView view;
    view.reader = "libsndfile";
    view.firstFrame = fromFrame;
    // libsndfile wants the format field zero when it opens a file for reading.
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        // There is no handle to ask after a failed open; a null one yields the error of that open.
        view.error = sf_strerror(nullptr);
        return view;
    }
    view.opened = true;
    view.sampleRate = info.samplerate;
    view.channels = info.channels;
    view.headerFrames = info.frames;
    view.container = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_CAF ? "caf" : "other";
    const bool pcm16 = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    view.encoding = pcm16 ? "PCM 16-bit" : "not 16-bit PCM";
    // sf_seek returns the new position, or -1 on failure, so anything but the asked frame takes
    // back the opened flag set above.
    if (fromFrame > 0 && sf_seek(file.get(), fromFrame, SEEK_SET) != fromFrame) {
        view.opened = false;
        view.error = "cannot seek to frame " + std::to_string(fromFrame) + ": " + sf_strerror(file.get());
        return view;
    }
    if (info.channels > 0 && info.frames > fromFrame) {
        // Counts frames, while the vector holds samples: 48000 frames of 2 channels need 96000.
        // After the read it shrinks to what was decoded, so a header that claims too much shows up
        // as a difference between headerFrames and frames().
        const sf_count_t wanted = info.frames - fromFrame;
        view.samples.resize(static_cast<std::size_t>(wanted * info.channels));
        auto got = sf_readf_short(file.get(), view.samples.data(), wanted);
        view.samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0) * info.channels));
    }
    // The byte order sits in the format flags of the description chunk.
    auto report = runCommand(commandLine({"sndfile-info", path}));
    if (report) {
        // The fallback of -1 marks a missing line and keeps its set bits from passing as flags. If
        // sndfile-info does not run at all, the samples stay valid and signed16LittleEndian stays
        // false.
        long long flags = numberOr(fieldOf(report->out, "Format flags", ':'), -1);
        long long bits = numberOr(fieldOf(report->out, "Bits / channel", ':'), -1);
        view.signed16LittleEndian = pcm16 && flags >= 0 && (flags & 2) != 0 && bits == 16;
        if (flags >= 0) view.encoding += (flags & 2) ? " little-endian" : " big-endian";
    }
    return view;
}

ReaderView readWithFfmpeg(const std::string& path, std::int64_t fromFrame)
{
    ReaderView view;
    view.reader = "ffmpeg";
    view.firstFrame = fromFrame;
    auto probe =
        runCommand(commandLine({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                "stream=codec_name,sample_rate,channels,duration_ts:format=format_name",
                                "-of", "default=nw=1", path}));
    // A command that did not run to its end carries its reason in the Result; one that ended badly
    // carries it on stderr.
    if (!probe || !probe->ok()) {
        view.error = probe ? probe->err : probe.error().description;
        firstLineOf(view.error);
        return view;
    }
    view.container = fieldOf(probe->out, "format_name", '=');
    view.encoding = fieldOf(probe->out, "codec_name", '=');
    view.sampleRate = static_cast<int>(numberOr(fieldOf(probe->out, "sample_rate", '='), 0));
    view.channels = static_cast<int>(numberOr(fieldOf(probe->out, "channels", '='), 0));
    view.headerFrames = numberOr(fieldOf(probe->out, "duration_ts", '='), -1);
    view.signed16LittleEndian = view.encoding == "pcm_s16le";
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
    if (fromFrame > 0) {
        // The rate is tested first because it is the divisor. At 48000 Hz, frame 6 is exactly 125
        // microseconds and passes, while frame 1 would be 20.83 and is refused.
        if (view.sampleRate <= 0 || fromFrame * 1'000'000 % view.sampleRate != 0) {
            view.error = "-ss cannot name frame " + std::to_string(fromFrame) + " exactly";
            return view;
        }
        // Whole microseconds, which ffmpeg parses without rounding.
        const std::int64_t micros = fromFrame * 1'000'000 / view.sampleRate;
        // Adding 1,000,000 and dropping the leading 1 keeps the zeros of the fraction. Frame 48006
        // at 48000 Hz is 1,000,125 microseconds and becomes "1.000125".
        std::string seconds = std::to_string(micros / 1'000'000) + "." +
                              std::to_string(1'000'000 + micros % 1'000'000).substr(1);
        // Must come before -i, where ffmpeg applies -ss to the input and seeks.
        argv.insert(argv.end(), {"-ss", seconds});
    }
    argv.insert(argv.end(), {"-i", path, "-f", "s16le", "-acodec", "pcm_s16le", "-"});
    auto decode = runCommand(commandLine(std::move(argv)));
    if (!decode || !decode->ok()) {
        view.error = decode ? decode->err : decode.error().description;
        firstLineOf(view.error);
        return view;
    }
    view.opened = !view.container.empty();
    view.samples = samplesFromBytes(decode->out);
    return view;
}

ReaderView readWithSox(const std::string& path, std::int64_t fromFrame)
{
    ReaderView view;
    view.reader = "sox";
    view.firstFrame = fromFrame;
    auto info = runCommand(commandLine({"sox", "--i", path}));
    if (!info || !info->ok()) {
        view.error = info ? info->err : info.error().description;
        firstLineOf(view.error);
        return view;
    }
    view.sampleRate = static_cast<int>(numberOr(fieldOf(info->out, "Sample Rate", ':'), 0));
    view.channels = static_cast<int>(numberOr(fieldOf(info->out, "Channels", ':'), 0));
    view.encoding = fieldOf(info->out, "Sample Encoding", ':');
    // The type sox itself detects, not the name's extension.
    if (auto type = runCommand(commandLine({"sox", "--i", "-t", path})); type && type->ok()) {
        view.container = type->out;
        firstLineOf(view.container);
    }
    auto duration = fieldOf(info->out, "Duration", ':');
    auto eq = duration.find("= ");
    // The number follows the equals sign: from "00:00:01.00 = 48000 samples", numberOr gets the
    // part from 48000 on and stops at the space.
    if (eq != std::string::npos) view.headerFrames = numberOr(duration.substr(eq + 2), -1);
    // sox names no byte order; decoding to little-endian below checks it.
    view.signed16LittleEndian = view.encoding == "16-bit Signed Integer PCM";
    std::vector<std::string> argv = {"sox", "-V1", path, "-t", "raw", "-e", "signed-integer",
                                     "-b",  "16",  "-L", "-"};
    // A trim that comes first makes sox seek in the input instead of reading up to it.
    if (fromFrame > 0) argv.insert(argv.end(), {"trim", std::to_string(fromFrame) + "s"});
    auto decode = runCommand(commandLine(std::move(argv)));
    if (!decode || !decode->ok()) {
        view.error = decode ? decode->err : decode.error().description;
        firstLineOf(view.error);
        return view;
    }
    view.opened = true;
    view.samples = samplesFromBytes(decode->out);
    return view;
}

// Returns one view per reader, in the order libsndfile, ffmpeg, sox. A reader that fails keeps its
// place with opened false.
std::vector<ReaderView> readWithAllReaders(const std::string& path, std::int64_t fromFrame)
{
    return {readWithLibsndfile(path, fromFrame), readWithFfmpeg(path, fromFrame),
            readWithSox(path, fromFrame)};
}

Level levelOf(const Samples& samples)
{
    Level level;
    if (samples.empty()) return level;
    double peak = 0;
    double sum = 0;
    for (auto s : samples) {
        // Full scale is 32768, so -32768 maps to exactly 1, or 0 dB. A constant 16384 maps to 0.5
        // and gives about -6.02 dB for both peak and RMS.
        double v = std::abs(static_cast<double>(s)) / 32768.0;
        peak = std::max(peak, v);
        sum += v * v;
    }
    double rms = std::sqrt(sum / static_cast<double>(samples.size()));
    // The logarithm of zero is minus infinity, so silence gets -200 instead, well below the
    // roughly -90.3 dB of a peak of one step.
    level.peakDb = peak > 0 ? 20 * std::log10(peak) : -200;
    level.rmsDb = rms > 0 ? 20 * std::log10(rms) : -200;
    return level;
}

} // namespace tambrel::testing
