// When to look again at which output is the default, through a connection
// of its own (on pipewire-pulse only): it can miss a default change for one client and
// then tells that client nothing of it for as long as it stays connected.
// A player moved to the new default leaves the monitor we record exactly
// silent, so a stretch of digital silence is the cue: looked at once it has
// lasted 100 ms, then after 1 s, 4 s, 16 s and every 64 s while it lasts.
// A new stretch cues a look only 5 s of audio after the last one, so that a
// conversation's pauses cost next to nothing.
//
// Counted in frames of the recording, not the wall clock: what matters is
// how much of the recording stays silent. Owned by one stream, under the
// loop lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tambrel {

class QuietWatch {
public:
    // `frameBytes` per frame of `rate` frames a second.
    QuietWatch(std::int64_t rate, std::size_t frameBytes);

    // The next `frames` of the recording, `data` null for a hole (audio the
    // server never had, as silent as silence). True when a look is due now;
    // it stays due, chunk after chunk, until looked() says one was taken (a
    // follower busy with a move of its own takes none).
    bool heard(const void* data, std::int64_t frames);
    // The look that was due has been taken.
    void looked();

private:
    std::int64_t framesOf(std::int64_t milliseconds) const { return rate_ * milliseconds / 1000; }
    // The next look of this stretch: 1 s after its first, then 4 times as long each time.
    void scheduleNext();

    const std::int64_t rate_;
    const std::size_t frameBytes_;
    std::int64_t quiet_ = 0;    // frames of silence up to now, in a row
    std::int64_t nextLook_;     // at this many frames of the silence
    std::int64_t sinceLook_;    // frames since the last look
    std::int64_t interval_ = 0; // from this look to the next, in the silence
};

} // namespace tambrel
