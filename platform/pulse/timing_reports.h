// The server's accounting of the recording, handed to the frame clock, which
// places any loss it shows. Asked for only where a decision needs one: after
// a pause in deliveries (reading holds until it has come, so the loss is
// placed before the audio that follows it), at a move, and now and then
// while audio flows, so that the clock's last view is never stale. Reading
// also holds while the session has no room for the audio (which then stays
// with the server).
//
// One per stream, driven by it under the loop lock; the timers and
// operations are its own, cancelled by release() (and the destructor).
#pragma once

#include "platform/error.h"
#include "platform/pulse/frame_clock.h"
#include "platform/pulse/pulse_loop.h"

#include <pulse/stream.h>

#include <cstddef>
#include <cstdint>

namespace tambrel {

class TimingReports {
public:
    // The stream reported on. Each call comes with the loop lock held, and
    // may release the reports.
    class Owner {
    public:
        // Reading holds no longer: read what waits.
        virtual void resumeReading() = 0;
        // A timer could not be armed; the capture ends with this.
        virtual void reportsFailed(Error error) = 0;

    protected:
        ~Owner() = default;
    };

    TimingReports(Owner& owner, const PulseLoop& loop, FrameClock& clock, std::size_t frameBytes,
                  std::int32_t sampleRate);
    ~TimingReports() { release(); }
    TimingReports(const TimingReports&) = delete;
    TimingReports& operator=(const TimingReports&) = delete;

    // The monotonic clock arrivals and reports are timed on.
    static std::int64_t nowNanoseconds();

    // Loop lock held for all below. The stream to report on, until release().
    void attach(pa_stream* record, pa_context* context);
    // Reading waits while this holds.
    bool holding() const { return holding_; }
    // Audio is there to read at `now`. True when it came after a pause
    // (longer than `largestFragmentMicroseconds`, which the server may take to
    // fill) or is the first since a suspension: reading then holds for a
    // fresh report.
    bool holdAfterPause(std::int64_t now, std::uint64_t largestFragmentMicroseconds);
    // The device runs again after a suspension: its first audio holds for a
    // fresh report, which measures how long it stood still.
    void resumed() { resumed_ = true; }
    // The session has no room: reading holds and tries again shortly. The
    // audio waits with the server meanwhile; once the wait has been as long
    // as a pause, the next read holds for a report.
    void holdForRoom();
    // Audio was read at `now`.
    void arrived(std::int64_t now) { lastArrival_ = now; }
    // Everything the server has handed over is counted, at `now`: a report
    // is asked for if the last is old.
    void caughtUp(std::int64_t now);
    // The stream now reads from another device: the next report measures
    // what the move skipped, so it is asked for at once. With `holdReading`,
    // nothing is read until it has come (or a deadline), so that it sees all
    // the old device handed over and nothing from the new one is counted
    // before it.
    void moved(bool holdReading);
    void release();

private:
    // Reading pauses at `now` until a fresh report has come, or a deadline.
    void holdForReport(std::int64_t now);
    void requestReport();
    static void onReport(pa_stream* stream, int success, void* self);
    static void onResumeReading(void* self);

    Owner& owner_;
    const PulseLoop& loop_;
    FrameClock& clock_; // the stream's; loop lock
    const std::size_t frameBytes_;
    const std::int32_t sampleRate_;

    // Everything below: loop lock.
    pa_stream* record_ = nullptr; // the stream's, while attached
    pa_context* context_ = nullptr;
    bool reportPending_ = false;     // a timing report is on its way
    bool holding_ = false;           // reading paused until the next report, or for room
    bool holdingForRoom_ = false;    // the hold is for room in the session
    bool resumed_ = false;           // the device ran again and nothing has arrived since
    int skipWaits_ = 0;              // reports in a row held for a skip
    std::int64_t lastArrival_ = -1;  // ns, monotonic
    std::int64_t reportAskedAt_ = 0; // ns, monotonic: when the pending report was asked for
    std::int64_t heldSince_ = 0;     // ns, monotonic: when reading paused
    std::int64_t lastAskedAt_ = -1;  // ns, monotonic: when a report was last asked for
    OperationSet operations_;
    LoopTimer resumeTimer_;
};

} // namespace tambrel
