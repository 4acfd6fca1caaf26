// A seeded stereo test signal and the search that finds it again in a
// recording. Left and right are independent noise, and no frame is silent, so
// every short window of the signal occurs once: any window marks its own
// position, and a recording can be lined up sample by sample.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tambrel::testing {

inline constexpr int testRate = 48000;
inline constexpr int testChannels = 2;

// Interleaved int16 stereo.
using Samples = std::vector<std::int16_t>;

Samples makeTestSignal(std::uint64_t seed, std::int64_t frames, std::int16_t amplitude = 12000);

inline std::int64_t framesOf(const Samples& samples)
{
    return static_cast<std::int64_t>(samples.size()) / testChannels;
}
inline double millisecondsOf(std::int64_t frames)
{
    return static_cast<double>(frames) * 1000.0 / testRate;
}

// PipeWire links a new stream's ports to the monitor one after the other, and
// the graph may run a cycle with only the first link in place: a reader's
// first cycle then holds one channel of what played and silence in the other
// (seen on the harness's PipeWire: the first 512 or 1024 frames, the left
// channel exact and the right all zeros). No more than one of the largest
// cycles the harness runs; a longer one-sided start counts as stray.
inline constexpr std::int64_t halfLinkedLimitFrames = 1024;

// One place where the recording leaves the played sequence and rejoins it.
struct Discontinuity {
    std::int64_t recordedFrame; // where the recording stopped matching
    std::int64_t playedFrame;   // the played frame it should have held
    std::int64_t dropped;       // played frames missing there
    std::int64_t inserted;      // recorded frames that were never played
    std::int64_t mismatched;    // frames present in both counts but different
};

struct Alignment {
    bool found = false;
    std::int64_t recordedStart = 0; // first recorded frame that is signal
    std::int64_t playedStart = 0;   // the played frame it holds
    std::int64_t recordedEnd = 0;   // one past the last recorded signal frame
    std::int64_t playedEnd = 0;     // one past the last played frame recorded
    std::int64_t matchedFrames = 0;
    std::int64_t mismatchedFrames = 0;
    std::int64_t droppedFrames = 0;
    std::int64_t insertedFrames = 0;
    // Frames outside the signal that are not silence (noise before or after).
    std::int64_t strayFrames = 0;
    // Frames just before the signal's start holding its frames there in one
    // channel and silence in the other (see halfLinkedLimitFrames); not stray.
    std::int64_t halfLinkedFrames = 0;
    std::vector<Discontinuity> discontinuities;

    // Where the recording holds played frame `played`, counting every
    // discontinuity before it (a frame lost in one lands where the recording
    // resumes); none before the signal's start or past its end.
    std::optional<std::int64_t> recordedFrameOf(std::int64_t played) const;
    // The played frame that recorded frame `recorded` holds, counting every
    // discontinuity before it; past the signal's end, where it would be had the
    // signal gone on; none before the signal's start.
    std::optional<std::int64_t> playedFrameOf(std::int64_t recorded) const;

    bool exact() const
    {
        return found && mismatchedFrames == 0 && droppedFrames == 0 && insertedFrames == 0 &&
               strayFrames == 0 && halfLinkedFrames == 0;
    }
    std::string describe() const;
};

// Indexes a played signal once; aligns any number of recordings against it.
class SignalIndex {
public:
    explicit SignalIndex(const Samples& played);

    Alignment align(const Samples& recorded) const;
    // The played frame that recorded frame `at` holds, if it is signal.
    std::optional<std::int64_t> positionOf(const Samples& recorded, std::int64_t at) const;
    std::int64_t frames() const { return static_cast<std::int64_t>(played_.size()); }
    // One channel's sample of played frame `frame` (0 is left).
    std::int16_t sampleAt(std::int64_t frame, int channel) const;

private:
    struct Sync {
        std::int64_t recorded;
        std::int64_t played;
    };
    std::optional<Sync> nextSync(const std::vector<std::uint32_t>& recorded, std::int64_t from) const;
    bool matchesAt(const std::vector<std::uint32_t>& recorded, std::int64_t r, std::int64_t p) const;
    // How many frames before `start` hold one channel of the signal only.
    std::int64_t halfLinkedLead(const std::vector<std::uint32_t>& recorded, Sync start) const;

    std::vector<std::uint32_t> played_; // one word per stereo frame
    std::unordered_map<std::uint64_t, std::int64_t> index_;
};

} // namespace tambrel::testing
