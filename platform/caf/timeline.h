// Where an appended buffer goes in the file: samples are placed by their
// presentation time, so sample N of the file is what played N / rate seconds
// after the session start.
#pragma once

#include <cstdint>

namespace tambrel::caf {

struct Placement {
    std::int64_t silenceFrames = 0; // written before the buffer, for a gap
    std::int64_t skipFrames = 0;    // dropped from the buffer's start: before
                                    // the session start, or already written
    std::int64_t frames = 0;        // taken from the buffer after the skip
};

// nextFrame: frames in the file so far. bufferStart: the buffer's first frame
// on the file's timeline (may be negative). A start within `tolerance` frames
// of nextFrame is jitter: the buffer follows on directly.
Placement placeBuffer(std::int64_t nextFrame, std::int64_t bufferStart, std::int64_t frameCount,
                      std::int64_t tolerance);

} // namespace tambrel::caf
