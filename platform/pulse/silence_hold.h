// What the stream hands to the session, with digital silence at the end of
// what was read held back for a while (PulseAudio only).
//
// When the player leaves the output we record, its monitor hands us at once
// the rest of the block it had rendered ahead: silence for time that has not
// passed yet. The first report after our move shows it as a surplus on the
// frame clock. As long as that silence has not been handed on, it can leave
// the recording, and the audio after the move lands when it played. Runs of
// 10 ms or more are held (shorter ones are the quiet moments of any sound),
// at most 400 ms of them (the block is at most a fragment, 200 ms, and the
// move's report comes after it). Sound after them, a break in the stamps, or
// the end of the recording hands them on as they were: every frame read
// goes to the session in order but the ones taken back. Where the block
// was sound instead (at an unload, the player's audio rendered ahead), the
// server plays it again on the new device once it has moved the player,
// and what is left of the surplus leaves the start of that repeat.
//
// One per stream, under the loop lock.
#pragma once

#include "platform/pulse/audio_hand_off.h"
#include "platform/pulse/frame_clock.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tambrel {

class SilenceHold {
public:
    SilenceHold(FrameClock& clock, std::int32_t sampleRate, std::size_t frameBytes);

    // Where audio goes; nothing is handed on without one.
    void attach(std::shared_ptr<AudioHandOff> handOff) { handOff_ = std::move(handOff); }
    // Whether silence is held at all (PulseAudio proper).
    void enable(bool on) { enabled_ = on; }
    // Bytes a chunk of `bytes` may hand on with it now: what is held.
    std::size_t bytesWith(std::size_t bytes) const
    {
        return bytes + static_cast<std::size_t>(held_) * frameBytes_;
    }
    // A chunk of audio stamped at `start`. `mayKeepSurplus`: the clock's
    // surplus may still be the old device's block (sound this early after
    // a move may come before it).
    void handOn(std::span<const std::byte> chunk, std::int64_t start, bool mayKeepSurplus);
    // What a report has shown of the surplus leaves what is held; beyond
    // the longest hold, the oldest goes on.
    void settle();
    // Everything held goes on: the recording ends, or stops here.
    void release();
    // On the clock: where what was handed on ends (-1 before anything was).
    std::int64_t end() const { return end_; }
    // Moves the end on to `frame` with silence the session fills in: one
    // silent frame just before it.
    void fillTo(std::int64_t frame);

private:
    void postSilence(std::int64_t frames);

    FrameClock& clock_;
    const std::size_t frameBytes_;
    const std::int64_t shortest_;
    const std::int64_t longest_;
    // Zeros, as many as are held at most: posted in one piece, they take as
    // few of the hand-off's blocks as the audio they stand for.
    const std::vector<std::byte> silence_;
    std::shared_ptr<AudioHandOff> handOff_;
    bool enabled_ = false;
    std::int64_t end_ = -1;
    std::int64_t held_ = 0; // silent frames from end_ on, read and not handed on
    bool tookBack_ = false; // silence left the recording for the surplus there is now
};

} // namespace tambrel
