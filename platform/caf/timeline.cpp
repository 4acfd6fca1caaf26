#include "platform/caf/timeline.h"

#include <algorithm>

namespace tambrel::caf {

Placement placeBuffer(std::int64_t nextFrame, std::int64_t bufferStart, std::int64_t frameCount,
                      std::int64_t tolerance)
{
    Placement p;
    std::int64_t start = bufferStart;
    if (start < 0) {
        // Nothing precedes the session start.
        p.skipFrames = -start;
        start = 0;
    }
    const std::int64_t drift = start - nextFrame;
    if (drift > tolerance) {
        p.silenceFrames = drift;
    } else if (drift < -tolerance) {
        p.skipFrames += -drift;
    }
    p.skipFrames = std::min(p.skipFrames, frameCount);
    p.frames = frameCount - p.skipFrames;
    // A buffer that lies wholly in what is written adds nothing, not even the
    // gap before it.
    if (p.frames == 0) p.silenceFrames = 0;
    return p;
}

} // namespace tambrel::caf
