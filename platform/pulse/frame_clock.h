// Presentation times for captured audio: frames counted from an anchor on the
// monotonic clock, so stamps stay sample-accurate however long we record.
//
// The sound servers drop audio silently when a reader falls behind. The lag
// between the clock and the counted time shows it: its minimum over a short
// window is the steady pipeline latency, and it jumps by what was lost. A jump
// moves the count forward, so the gap becomes silence downstream.
#pragma once

#include <cstdint>

namespace tambrel {

class FrameClock {
public:
    struct Tuning {
        std::int64_t windowNanoseconds = 250'000'000;
        // A window minimum this far above the baseline counts as lost audio.
        std::int64_t lossThresholdNanoseconds = 20'000'000;
        // How fast the baseline may rise without counting as loss: absorbs a
        // device clock slower than the monotonic one.
        std::int64_t maxDriftPartsPerMillion = 200;
    };

    explicit FrameClock(std::int32_t sampleRate) : FrameClock(sampleRate, Tuning{}) {}
    FrameClock(std::int32_t sampleRate, Tuning tuning);

    // A chunk of `frames` arrived at `nowNanoseconds` (monotonic). Returns the
    // time of its first frame in frames of the monotonic clock (timescale =
    // sample rate). The first chunk anchors the count: it ends now.
    std::int64_t stamp(std::int64_t nowNanoseconds, std::int64_t frames);
    // Frames known to be missing (a hole in the stream): time moves on.
    void skip(std::int64_t frames) { position_ += frames; }

    bool anchored() const { return anchored_; }
    // Frames counted since the anchor, including skipped and lost ones.
    std::int64_t position() const { return position_; }
    // Frames the lag detector has added for audio the server dropped.
    std::int64_t framesDetectedLost() const { return detectedLost_; }
    std::int32_t sampleRate() const { return rate_; }

private:
    std::int64_t framesAt(std::int64_t nanoseconds) const;
    void observeLag(std::int64_t nowNanoseconds, std::int64_t lagFrames);

    const std::int32_t rate_;
    const Tuning tuning_;
    bool anchored_ = false;
    std::int64_t anchorFrames_ = 0;   // monotonic time of frame 0, in frames
    std::int64_t position_ = 0;
    std::int64_t detectedLost_ = 0;

    bool haveBaseline_ = false;
    std::int64_t baselineLag_ = 0;     // frames
    std::int64_t windowStart_ = 0;     // ns
    std::int64_t windowMinLag_ = 0;    // frames
    bool windowOpen_ = false;
};

} // namespace tambrel
