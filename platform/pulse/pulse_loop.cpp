/*
 * Runs the libpulse thread and ties libpulse's timers and pending operations to C++ owners that
 * release them. A timer remembers the loop's api from its last arming so that it can free its
 * event without being handed the loop again. An operation stays in its set until a later add finds
 * it finished or the whole set is cancelled. Neither takes the loop lock itself, so the caller
 * must hold it.
 */
#include "platform/pulse/pulse_loop.h"

#include "platform/pulse/pulse_connection.h"

#include <pulse/error.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cassert>

namespace tambrel {

Result<std::unique_ptr<PulseLoop>> PulseLoop::start(TimerGate timerGate)
{
    const auto failed = [] {
        return pulseError("The sound server client could not start its thread", PA_ERR_INTERNAL);
    };
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (loop == nullptr) return failed();
    pa_threaded_mainloop_set_name(loop, "tambrel-pulse");
    if (pa_threaded_mainloop_start(loop) < 0) {
        // No PulseLoop owns the loop yet, so its destructor cannot free it.
        pa_threaded_mainloop_free(loop);
        return failed();
    }
    return std::unique_ptr<PulseLoop>(new PulseLoop(loop, std::move(timerGate)));
}

PulseLoop::~PulseLoop()
{
    // Stopping from the loop's own thread aborts inside libpulse: only an
    // ownership bug of ours gets here.
    assert(!inLoopThread() && "the sound server's loop destroyed from its own thread");
    // Stopping joins the thread, so no callback is still running when the loop is freed.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

bool LoopTimer::arm(const PulseLoop& loop, pa_context* context, std::uint64_t delayMicroseconds,
                    Callback callback, void* userdata)
{
    const pa_usec_t when = pa_rtclock_now() + delayMicroseconds;
    callback_ = callback;
    userdata_ = userdata;
    // On the same context the pending event only moves to the new time; it carries this timer, not
    // the callback, so the callback set above applies.
    if (event_ != nullptr && context_ == context) {
        pa_context_rttime_restart(context, event_, when);
        return true;
    }
    cancel();
    context_ = context;
    api_ = loop.api();
    // The old event is already gone here, so a refusal leaves the timer unarmed.
    if (context == nullptr || !loop.timerAllowed(delayMicroseconds)) return false;
    event_ = pa_context_rttime_new(context, when, &LoopTimer::fired, this);
    return event_ != nullptr;
}

void LoopTimer::cancel()
{
    if (event_ != nullptr) api_->time_free(event_);
    event_ = nullptr;
}

void LoopTimer::fired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self)
{
    auto* timer = static_cast<LoopTimer*>(self);
    // One-shot: disarm before the callback, which may re-arm or destroy us.
    timer->cancel();
    timer->callback_(timer->userdata_);
}

bool OperationSet::add(pa_operation* operation)
{
    if (operation == nullptr) return false;
    // Dropping finished operations on each add keeps a long-lived owner's set from growing with
    // every request.
    prune();
    operations_.push_back(operation);
    return true;
}

void OperationSet::prune()
{
    std::erase_if(operations_, [](pa_operation* operation) {
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) return false;
        pa_operation_unref(operation);
        return true;
    });
}

void OperationSet::cancelAll()
{
    for (pa_operation* operation : operations_) {
        // Cancelling keeps a running operation's callback from being called; a finished one only
        // gives up its reference.
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
    operations_.clear();
}

} // namespace tambrel
