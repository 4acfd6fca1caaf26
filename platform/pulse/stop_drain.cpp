#include "platform/pulse/stop_drain.h"

#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/timing_reports.h"

#include <algorithm>

namespace tambrel {

namespace {

// Until the server has told us its latency, the drain waits at most this long.
constexpr std::uint64_t drainGraceMicroseconds = 500'000;
constexpr std::uint64_t maxDrainLatencyMicroseconds = 2'000'000;

} // namespace

StopDrain::StopDrain(Owner& owner, const PulseLoop& loop, std::size_t frameBytes, std::int32_t sampleRate)
    : owner_(owner), loop_(loop), frameBytes_(frameBytes), sampleRate_(sampleRate)
{
}

void StopDrain::begin(pa_stream* record, pa_context* context, bool shrinkFirst)
{
    record_ = record;
    context_ = context;
    target_ = -1;
    latencyAtStop_.reset();
    stopAskedAt_ = TimingReports::nowNanoseconds();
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
    const pa_timing_info* info = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
    __extension__ using Wide = __int128;
    const std::int64_t rate = drain->sampleRate_;
    std::int64_t latencyFrames = 0;
    if (info != nullptr && info->read_index_corrupt == 0 && info->write_index_corrupt == 0) {
        // What was captured by the stop and not yet read: what waits for us
        // (on the server and here, unread since the stop) and in the source,
        // less what the monitored sink had rendered ahead, less what was
        // captured between the stop and this report. From the parts, as in
        // the timing reports: pa_stream_get_latency() clamps at zero before
        // the last.
        const auto bytes = static_cast<std::int64_t>(drain->frameBytes_);
        const auto deviceUs =
            static_cast<std::int64_t>(info->source_usec) - static_cast<std::int64_t>(info->sink_usec);
        const std::int64_t sinceStopUs = (TimingReports::nowNanoseconds() - drain->stopAskedAt_) / 1000 -
                                         static_cast<std::int64_t>(info->transport_usec);
        latencyFrames =
            (info->write_index - info->read_index) / bytes +
            static_cast<std::int64_t>(static_cast<Wide>(deviceUs - sinceStopUs) * rate / 1'000'000);
        drain->latencyAtStop_ = latencyFrames;
    }
    const auto maxLatencyFrames =
        static_cast<std::int64_t>(static_cast<Wide>(maxDrainLatencyMicroseconds) * rate / 1'000'000);
    latencyFrames = std::clamp<std::int64_t>(latencyFrames, 0, maxLatencyFrames);
    // Nothing has been read since the stop, so this counts from it.
    const std::int64_t read = drain->owner_.framesRead();
    drain->target_ = read + latencyFrames;
    if (read >= drain->target_) {
        drain->owner_.drained(std::nullopt);
        return;
    }
    const auto latencyUs = static_cast<std::uint64_t>(static_cast<Wide>(latencyFrames) * 1'000'000 / rate);
    if (!drain->timer_.arm(drain->loop_, drain->context_, latencyUs + drainGraceMicroseconds,
                           &StopDrain::onTimeout, self)) {
        drain->owner_.drained(timerError("the bound on reading the last audio at the stop"));
        return;
    }
    drain->owner_.drainTargetKnown();
}

void StopDrain::onTimeout(void* self)
{
    auto* drain = static_cast<StopDrain*>(self);
    if (drain->record_ != nullptr) drain->owner_.drained(std::nullopt);
}

} // namespace tambrel
