#include "platform/pulse/timing_reports.h"

#include "platform/pulse/pulse_connection.h"

#include <chrono>
#include <utility>

namespace tambrel {

namespace {

// While audio flows, the oldest the clock's last view of the stream may be.
// The clock measures a loss (an overflow, a move) as a rise since the last
// report, and the device clock drifts meanwhile: 2 s of a card 300 ppm off
// is 0.6 ms, well under the 5 ms that counts as loss. Each report costs the
// server and us a wake-up; one every 2 s is next to nothing.
constexpr std::int64_t refreshNanoseconds = 2'000'000'000;
// Audio that arrives after this long a pause (beyond the largest fragment
// asked for, which the server may take to fill) waits for a fresh report
// before it is counted, so any loss the report shows is placed before it.
constexpr std::int64_t pauseNanoseconds = 100'000'000;
constexpr int maxSkipWaits = 3;
// A report that has not come back by then (a server busy with a move may
// never answer) no longer holds reading up or blocks the next one.
constexpr std::int64_t reportTimeoutNanoseconds = 250'000'000;
// With every block of the hand-off in use, audio stays with the server
// (which holds seconds of it) and is read again after this.
constexpr std::uint64_t poolRetryMicroseconds = 10'000;

} // namespace

TimingReports::TimingReports(Owner& owner, const PulseLoop& loop, FrameClock& clock, std::size_t frameBytes,
                             std::int32_t sampleRate)
    : owner_(owner), loop_(loop), clock_(clock), frameBytes_(frameBytes), sampleRate_(sampleRate)
{
}

std::int64_t TimingReports::nowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void TimingReports::attach(pa_stream* record, pa_context* context)
{
    record_ = record;
    context_ = context;
}

void TimingReports::caughtUp(std::int64_t now)
{
    if (holding_ || (lastAskedAt_ >= 0 && now - lastAskedAt_ < refreshNanoseconds)) return;
    requestReport();
}

void TimingReports::moved(bool holdReading)
{
    if (holdReading && clock_.anchored() && !holding_)
        holdForReport(nowNanoseconds());
    else
        requestReport();
}

void TimingReports::release()
{
    resumeTimer_.cancel();
    operations_.cancelAll();
    reportPending_ = false;
    holding_ = false;
    holdingForRoom_ = false;
    resumed_ = false;
    lastAskedAt_ = -1;
    record_ = nullptr;
    context_ = nullptr;
}

bool TimingReports::holdAfterPause(std::int64_t now, std::uint64_t largestFragmentMicroseconds)
{
    const auto pause = pauseNanoseconds + static_cast<std::int64_t>(largestFragmentMicroseconds) * 1000;
    const bool resumed = std::exchange(resumed_, false);
    if (!clock_.anchored()) return false;
    if (!resumed && (lastArrival_ < 0 || now - lastArrival_ < pause)) return false;
    // After a pause (a stalled reader, or an output that delivers in
    // bursts) the server's accounting says whether audio was lost. After a
    // suspension, a report taken with the device's first audio since on its
    // way says how long it stood still, and the silence goes before that
    // audio however short the suspension was.
    if (resumed) clock_.resumed();
    lastArrival_ = now;
    holdForReport(now);
    return true;
}

void TimingReports::holdForReport(std::int64_t now)
{
    holding_ = true;
    holdingForRoom_ = false;
    heldSince_ = now;
    requestReport();
    if (holding_ &&
        !resumeTimer_.arm(loop_, context_, static_cast<std::uint64_t>(reportTimeoutNanoseconds / 1000),
                          &TimingReports::onResumeReading, this))
        owner_.reportsFailed(timerError("resuming reading after a pause"));
}

void TimingReports::holdForRoom()
{
    holding_ = true;
    holdingForRoom_ = true;
    if (!resumeTimer_.arm(loop_, context_, poolRetryMicroseconds, &TimingReports::onResumeReading, this))
        owner_.reportsFailed(timerError("resuming reading once the session has caught up"));
}

void TimingReports::onResumeReading(void* self)
{
    auto* reports = static_cast<TimingReports*>(self);
    const std::int64_t waited = nowNanoseconds() - reports->reportAskedAt_;
    if (reports->reportPending_ && waited < reportTimeoutNanoseconds) {
        // The report on its way resumes reading; this is only the deadline.
        if (!reports->resumeTimer_.arm(reports->loop_, reports->context_,
                                       static_cast<std::uint64_t>((reportTimeoutNanoseconds - waited) / 1000),
                                       &TimingReports::onResumeReading, self))
            reports->owner_.reportsFailed(timerError("resuming reading after a pause"));
        return;
    }
    const bool forRoom = reports->holdingForRoom_;
    reports->holding_ = false;
    reports->holdingForRoom_ = false;
    reports->skipWaits_ = 0;
    // After a report that never came, what waits now is not a new pause.
    // After waiting for room it may be one: the audio stayed with the
    // server, which may have overflowed meanwhile, and only a report shows
    // that, so a long enough wait holds the next read for one.
    if (!forRoom) reports->lastArrival_ = nowNanoseconds();
    reports->owner_.resumeReading();
}

void TimingReports::requestReport()
{
    if (record_ == nullptr) return;
    if (reportPending_ && nowNanoseconds() - reportAskedAt_ < reportTimeoutNanoseconds) return;
    if (operations_.add(pa_stream_update_timing_info(record_, &TimingReports::onReport, this))) {
        reportPending_ = true;
        reportAskedAt_ = nowNanoseconds();
        lastAskedAt_ = reportAskedAt_;
        return;
    }
    if (holding_) {
        holding_ = false;
        owner_.resumeReading();
    }
}

void TimingReports::onReport(pa_stream* stream, int success, void* self)
{
    auto* reports = static_cast<TimingReports*>(self);
    if (stream != reports->record_) return;
    reports->reportPending_ = false;
    const pa_timing_info* info = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
    if (info != nullptr && info->read_index_corrupt == 0 && info->write_index_corrupt == 0) {
        __extension__ using Wide = __int128;
        const auto bytes = static_cast<std::int64_t>(reports->frameBytes_);
        const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(stream);
        FrameClock::Report report;
        report.nowNanoseconds = nowNanoseconds();
        report.readIndex = info->read_index / bytes;
        report.writeIndex = info->write_index / bytes;
        const std::size_t queued = pa_stream_readable_size(stream);
        report.queuedHere =
            queued == static_cast<std::size_t>(-1) ? 0 : static_cast<std::int64_t>(queued) / bytes;
        // From the parts, not pa_stream_get_latency(), which clamps the
        // stream's time at zero and so hides how far ahead a monitored sink
        // has rendered.
        const auto deviceUs =
            static_cast<std::int64_t>(info->source_usec) - static_cast<std::int64_t>(info->sink_usec);
        report.latency =
            report.writeIndex - report.readIndex +
            static_cast<std::int64_t>(static_cast<Wide>(deviceUs) * reports->sampleRate_ / 1'000'000);
        report.renderedAhead =
            static_cast<std::int64_t>(static_cast<Wide>(info->sink_usec) * reports->sampleRate_ / 1'000'000);
        report.capacity =
            attributes != nullptr ? static_cast<std::int64_t>(attributes->maxlength) / bytes : 0;
        reports->clock_.report(report);
    }
    if (!reports->holding_) return;
    if (reports->reportAskedAt_ < reports->heldSince_) {
        // Asked for before the pause ended (perhaps before a stall): it may
        // not show what the pause did.
        reports->requestReport();
        return;
    }
    if (reports->clock_.awaitingSkip() && reports->skipWaits_ < maxSkipWaits) {
        ++reports->skipWaits_;
        reports->requestReport();
        return;
    }
    reports->skipWaits_ = 0;
    reports->holding_ = false;
    reports->holdingForRoom_ = false;
    reports->resumeTimer_.cancel();
    reports->owner_.resumeReading();
}

} // namespace tambrel
