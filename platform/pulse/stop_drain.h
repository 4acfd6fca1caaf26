// The stop's drain: everything played up to the stop is either read already
// or still inside the server. Ask the server how much (after shrinking the
// fragments, where that loses nothing), read until it has arrived, and end
// the stop after a bound even if it never does.
//
// One per stream, driven by it under the loop lock; the drain's timer and
// operations are its own, cancelled by release() (and the destructor).
#pragma once

#include "platform/error.h"
#include "platform/pulse/pulse_loop.h"

#include <pulse/stream.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tambrel {

class StopDrain {
public:
    // The stream being drained. Each call comes with the loop lock held.
    class Owner {
    public:
        virtual std::int64_t framesRead() const = 0;
        // Asks for the small fragments the stop reads with; `done` hears the
        // reply. nullptr when libpulse refused.
        virtual pa_operation* shrinkFragments(pa_stream_success_cb_t done, void* userdata) = 0;
        // The drain is over (with the error that ended it, if any). Releases
        // the drain, perhaps from inside its own callback.
        virtual void drained(Status status) = 0;
        // The target is known: read what arrived since the stop, which
        // waited for it with no read callback to come.
        virtual void drainTargetKnown() = 0;

    protected:
        ~Owner() = default;
    };

    StopDrain(Owner& owner, const PulseLoop& loop, std::size_t frameBytes, std::int32_t sampleRate);
    ~StopDrain() { release(); }
    StopDrain(const StopDrain&) = delete;
    StopDrain& operator=(const StopDrain&) = delete;

    // Loop lock held, from here to release(). Shrinks the fragments first
    // when `shrinkFirst`: what waits in a half-filled large fragment comes
    // only with a smaller one.
    void begin(pa_stream* record, pa_context* context, bool shrinkFirst);
    // The frames read that end the drain, once the server has said.
    std::optional<std::int64_t> target() const;
    // What the server's report at the stop said was captured by then and not
    // yet read, in frames, not clamped: negative where what was read already
    // runs past the stop (a monitor of a sink that renders ahead, or one that
    // has passed on what it rendered before we came). Empty until it said.
    std::optional<std::int64_t> latencyAtStop() const { return latencyAtStop_; }
    void release();

private:
    void askForTarget();
    static void onShrunk(pa_stream* stream, int success, void* self);
    static void onTiming(pa_stream* stream, int success, void* self);
    static void onTimeout(void* self);

    Owner& owner_;
    const PulseLoop& loop_;
    const std::size_t frameBytes_;
    const std::int32_t sampleRate_;

    // Everything below: loop lock.
    pa_stream* record_ = nullptr; // the stream's, while a drain is under way
    pa_context* context_ = nullptr;
    std::int64_t target_ = -1;                  // frames read that end the drain; -1 not yet known
    std::optional<std::int64_t> latencyAtStop_; // see latencyAtStop()
    std::int64_t stopAskedAt_ = 0;              // monotonic nanoseconds: when the stop was asked for
    OperationSet operations_;
    LoopTimer timer_;
};

} // namespace tambrel
