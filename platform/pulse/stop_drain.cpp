#include "platform/pulse/stop_drain.h"

#include "platform/pulse/pulse_connection.h"

#include <algorithm>

namespace tambrel {

namespace {

// Until the server has told us its latency, the drain waits at most this long.
constexpr std::uint64_t drainGraceMicroseconds = 500'000;
constexpr std::uint64_t maxDrainLatencyMicroseconds = 2'000'000;

} // namespace

StopDrain::StopDrain(Owner& owner, const PulseLoop& loop, std::int32_t sampleRate)
    : owner_(owner), loop_(loop), sampleRate_(sampleRate)
{
}

void StopDrain::begin(pa_stream* record, pa_context* context, bool shrinkFirst)
{
    record_ = record;
    context_ = context;
    target_ = -1;
    if (!timer_.arm(loop_, context_, drainGraceMicroseconds, &StopDrain::onTimeout, this)) {
        // Nothing would bound the wait for the tail: the stop ends now.
        owner_.drained(timerError("the bound on reading the last audio at the stop"));
        return;
    }
    if (shrinkFirst) {
        // Ask first, then for the accounting.
        if (!operations_.add(owner_.shrinkFragments(&StopDrain::onShrunk, this))) onShrunk(record_, 0, this);
        return;
    }
    askForTarget();
}

std::optional<std::int64_t> StopDrain::target() const
{
    if (record_ == nullptr || target_ < 0) return std::nullopt;
    return target_;
}

void StopDrain::release()
{
    timer_.cancel();
    operations_.cancelAll();
    record_ = nullptr;
    context_ = nullptr;
    target_ = -1;
}

void StopDrain::onShrunk(pa_stream* stream, int, void* self)
{
    auto* drain = static_cast<StopDrain*>(self);
    if (drain->record_ == nullptr || stream != drain->record_) return;
    drain->askForTarget();
}

void StopDrain::askForTarget()
{
    if (!operations_.add(pa_stream_update_timing_info(record_, &StopDrain::onTiming, this)))
        owner_.drained(std::nullopt);
}

void StopDrain::onTiming(pa_stream* stream, int success, void* self)
{
    auto* drain = static_cast<StopDrain*>(self);
    if (drain->record_ == nullptr || stream != drain->record_) return;
    pa_usec_t latency = 0;
    int negative = 0;
    if (success == 0 || pa_stream_get_latency(stream, &latency, &negative) < 0 || negative != 0) latency = 0;
    latency = std::min<pa_usec_t>(latency, maxDrainLatencyMicroseconds);
    __extension__ using Wide = __int128;
    // Counted from what has been read by the time the latency is known, not
    // at the stop: audio read in between (the shrink hands over what waited)
    // is no longer in the latency.
    const std::int64_t read = drain->owner_.framesRead();
    drain->target_ =
        read + static_cast<std::int64_t>(static_cast<Wide>(latency) * drain->sampleRate_ / 1'000'000);
    if (read >= drain->target_) {
        drain->owner_.drained(std::nullopt);
        return;
    }
    if (!drain->timer_.arm(drain->loop_, drain->context_, latency + drainGraceMicroseconds,
                           &StopDrain::onTimeout, self))
        drain->owner_.drained(timerError("the bound on reading the last audio at the stop"));
}

void StopDrain::onTimeout(void* self)
{
    auto* drain = static_cast<StopDrain*>(self);
    if (drain->record_ != nullptr) drain->owner_.drained(std::nullopt);
}

} // namespace tambrel
