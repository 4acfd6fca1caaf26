// Reads a recorded file the way its users will: through libsndfile, ffmpeg
// and sox, each on its own, so a file that only our own code accepts fails.
#pragma once

#include "platform/error.h"
#include "tests/support/test_signal.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tambrel::testing {

struct ReaderView {
    std::string reader; // "libsndfile", "ffmpeg", "sox"
    bool opened = false;
    std::string error;     // why it did not open
    std::string container; // as the reader names it
    std::string encoding;  // as the reader names it
    int sampleRate = 0;
    int channels = 0;
    bool signed16LittleEndian = false; // the reader's own words say so
    std::int64_t headerFrames = -1;    // frame count the header claims, -1 unknown
    std::int64_t firstFrame = 0;       // the file's frame that samples begins with
    Samples samples;                   // what the reader decodes, from firstFrame on

    std::int64_t frames() const
    {
        return channels > 0 ? static_cast<std::int64_t>(samples.size()) / channels : 0;
    }
    bool isCafStereo48k() const;
    std::string describe() const;
};

// Each decodes from `fromFrame` to the end, seeking there the reader's own
// way (sf_seek, ffmpeg -ss, sox trim), so the end of a file of hours reads
// quickly. ffmpeg's -ss counts microseconds: a start it cannot name exactly
// fails the read rather than shift the samples.
ReaderView readWithLibsndfile(const std::string& path, std::int64_t fromFrame = 0);
ReaderView readWithFfmpeg(const std::string& path, std::int64_t fromFrame = 0);
ReaderView readWithSox(const std::string& path, std::int64_t fromFrame = 0);
std::vector<ReaderView> readWithAllReaders(const std::string& path, std::int64_t fromFrame = 0);

// Peak and RMS level of the samples, in dB relative to full scale.
struct Level {
    double peakDb = -200;
    double rmsDb = -200;
};
Level levelOf(const Samples& samples);

} // namespace tambrel::testing
