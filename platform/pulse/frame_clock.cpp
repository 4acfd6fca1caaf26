#include "platform/pulse/frame_clock.h"

#include <algorithm>

namespace tambrel {

namespace {
constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;
}

FrameClock::FrameClock(std::int32_t sampleRate, Tuning tuning) : rate_(sampleRate), tuning_(tuning) {}

std::int64_t FrameClock::framesAt(std::int64_t nanoseconds) const
{
    __extension__ using Wide = __int128;
    return static_cast<std::int64_t>(static_cast<Wide>(nanoseconds) * rate_ / nanosecondsPerSecond);
}

std::int64_t FrameClock::stamp(std::int64_t nowNanoseconds, std::int64_t frames)
{
    if (!anchored_) {
        anchored_ = true;
        anchorFrames_ = framesAt(nowNanoseconds) - frames;
    }
    const std::int64_t start = anchorFrames_ + position_;
    position_ += frames;
    observeLag(nowNanoseconds, framesAt(nowNanoseconds) - (anchorFrames_ + position_));
    return start;
}

void FrameClock::observeLag(std::int64_t nowNanoseconds, std::int64_t lagFrames)
{
    if (!windowOpen_) {
        windowOpen_ = true;
        windowStart_ = nowNanoseconds;
        windowMinLag_ = lagFrames;
        return;
    }
    windowMinLag_ = std::min(windowMinLag_, lagFrames);
    const std::int64_t elapsed = nowNanoseconds - windowStart_;
    if (elapsed < tuning_.windowNanoseconds) return;

    if (!haveBaseline_) {
        haveBaseline_ = true;
        baselineLag_ = windowMinLag_;
    } else if (windowMinLag_ - baselineLag_ > framesAt(tuning_.lossThresholdNanoseconds)) {
        const std::int64_t lost = windowMinLag_ - baselineLag_;
        position_ += lost;
        detectedLost_ += lost;
    } else {
        const std::int64_t allowedRise =
            framesAt(elapsed * tuning_.maxDriftPartsPerMillion / 1'000'000);
        baselineLag_ = std::min(windowMinLag_, baselineLag_ + allowedRise);
    }
    windowOpen_ = false;
}

} // namespace tambrel
