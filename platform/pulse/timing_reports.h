// The server's accounting of the recording: asked for every 200 ms and
// handed to the frame clock, which places any loss it shows. Reading holds
// after a pause in deliveries until a fresh report has come (so the loss is
// placed before the audio that follows it), and while the session has no
// room for the audio (which then stays with the server).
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
        // Every tick, before the report is asked for.
        virtual void reportTick() = 0;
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
    // Starts the ticks; false when their timer could not be armed.
    [[nodiscard]] bool startTicks();
    // Reading waits while this holds.
    bool holding() const { return holding_; }
    // Audio is there to read at `now`. True when it came after a pause
    // (longer than `largestFragmentMicroseconds`, which the server may take to
    // fill): reading then holds for a fresh report.
    bool holdAfterPause(std::int64_t now, std::uint64_t largestFragmentMicroseconds);
    // The session has no room: reading holds and tries again shortly.
    void holdForRoom();
    // Audio was read at `now`.
    void arrived(std::int64_t now) { lastArrival_ = now; }
    void release();

private:
    void requestReport();
    static void onReport(pa_stream* stream, int success, void* self);
    static void onTick(void* self);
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
    bool holding_ = false;           // reading paused until the next report
    int skipWaits_ = 0;              // reports in a row held for a skip
    std::int64_t lastArrival_ = -1;  // ns, monotonic
    std::int64_t reportAskedAt_ = 0; // ns, monotonic: when the pending report was asked for
    std::int64_t heldSince_ = 0;     // ns, monotonic: when reading paused
    OperationSet operations_;
    LoopTimer tickTimer_;
    LoopTimer resumeTimer_;
};

} // namespace tambrel
