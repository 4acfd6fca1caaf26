/*
 * Counts frames of unbroken silence and tells the caller when to look again, at growing intervals.
 * heard() takes each delivery and, once a look is due, returns true on further silence until
 * looked() sets the next one. Time is measured in frames, so it stands still while nothing is
 * delivered.
 */
#include "platform/pulse/quiet_watch.h"

#include "platform/pulse/digital_silence.h"

#include <algorithm>

namespace tambrel {

namespace {

constexpr std::int64_t firstLookMilliseconds = 100;
constexpr std::int64_t secondLookMilliseconds = 1'000;
constexpr std::int64_t longestIntervalMilliseconds = 64'000;
constexpr std::int64_t growth = 4;
constexpr std::int64_t stretchesApartMilliseconds = 5'000;

} // namespace

// sinceLook_ starts at the full gap, so the first silence can call for a look after 100 ms.
QuietWatch::QuietWatch(std::int64_t rate, std::size_t frameBytes)
    : rate_(rate),
      frameBytes_(frameBytes),
      nextLook_(framesOf(firstLookMilliseconds)),
      sinceLook_(framesOf(stretchesApartMilliseconds))
{
}

bool QuietWatch::heard(const void* data, std::int64_t frames)
{
    if (frames <= 0) return false;
    sinceLook_ += frames;
    // Null data counts as silence.
    if (data != nullptr && !allSilent(std::span(static_cast<const std::byte*>(data),
                                                static_cast<std::size_t>(frames) * frameBytes_))) {
        // Sound: the next silence starts a new stretch.
        quiet_ = 0;
        nextLook_ = framesOf(firstLookMilliseconds);
        interval_ = 0;
        return false;
    }
    quiet_ += frames;
    if (quiet_ < nextLook_) return false;
    // Keeps short pauses between sounds from each causing a look: within 5 s of the last one, the
    // look due at 100 ms is put off to about 1.1 s of silence.
    if (interval_ == 0 && sinceLook_ < framesOf(stretchesApartMilliseconds)) {
        // Too soon after the last look for a new stretch's first: its second.
        scheduleNext();
        return false;
    }
    return true;
}

void QuietWatch::looked()
{
    scheduleNext();
    sinceLook_ = 0;
}

void QuietWatch::scheduleNext()
{
    // Looks made on time fall at about 0.1, 1.1, 5.1, 21.1 and 85.1 s of silence, then every 64 s.
    interval_ = interval_ == 0 ? framesOf(secondLookMilliseconds)
                               : std::min(interval_ * growth, framesOf(longestIntervalMilliseconds));
    nextLook_ = quiet_ + interval_;
}

} // namespace tambrel
