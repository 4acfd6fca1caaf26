// The thread that runs every libpulse callback of the process, and the lock
// that every call into libpulse from another thread holds.
//
// The loop's own thread already holds the lock while it runs callbacks, and
// locking, waiting on or stopping the loop from there aborts the process;
// stopping or freeing it while the lock is held hangs. LoopLock therefore
// skips locking on the loop thread, and ~PulseLoop asserts that it does not
// run there.
#pragma once

#include "platform/error.h"

#include <pulse/context.h>
#include <pulse/thread-mainloop.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tambrel {

class PulseLoop {
public:
    // Whether a timer of this delay may be created: a test refuses some to
    // see what a timer libpulse cannot create does. Called with the loop
    // lock held; empty allows every one.
    using TimerGate = std::function<bool(std::uint64_t delayMicroseconds)>;

    // Started, or the error when libpulse could not create or start the thread.
    static Result<std::unique_ptr<PulseLoop>> start(TimerGate timerGate = {});
    ~PulseLoop();
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
    bool inLoopThread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }
    pa_threaded_mainloop* raw() const { return loop_; }
    bool timerAllowed(std::uint64_t delayMicroseconds) const
    {
        return !timerGate_ || timerGate_(delayMicroseconds);
    }

private:
    PulseLoop(pa_threaded_mainloop* loop, TimerGate timerGate) : loop_(loop), timerGate_(std::move(timerGate))
    {
    }
    pa_threaded_mainloop* loop_;
    const TimerGate timerGate_; // fixed at creation, before any timer is armed
};

class LoopLock {
public:
    explicit LoopLock(const PulseLoop& loop) : loop_(loop), locked_(!loop.inLoopThread())
    {
        if (locked_) pa_threaded_mainloop_lock(loop_.raw());
    }
    ~LoopLock()
    {
        if (locked_) pa_threaded_mainloop_unlock(loop_.raw());
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    const PulseLoop& loop_;
    const bool locked_;
};

// A one-shot, re-armable timer on the loop's monotonic clock (the context's). Created,
// armed and destroyed with the loop lock held.
class LoopTimer {
public:
    using Callback = void (*)(void* userdata);
    LoopTimer() = default;
    ~LoopTimer() { cancel(); }
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    // Fires once, `delayMicroseconds` from now, unless cancelled or re-armed.
    // False when libpulse could not create the timer: it then never fires,
    // and whatever waited for it must end now rather than wait for good.
    [[nodiscard]] bool arm(const PulseLoop& loop, pa_context* context, std::uint64_t delayMicroseconds,
                           Callback callback, void* userdata);
    void cancel();
    bool armed() const { return event_ != nullptr; }

private:
    static void fired(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* self);

    pa_mainloop_api* api_ = nullptr;
    pa_context* context_ = nullptr;
    pa_time_event* event_ = nullptr;
    Callback callback_ = nullptr;
    void* userdata_ = nullptr;
};

// Pending libpulse operations of one owner, cancelled together when the owner
// goes so that no reply reaches it afterwards. Loop lock held throughout.
class OperationSet {
public:
    OperationSet() = default;
    ~OperationSet() { cancelAll(); }
    OperationSet(const OperationSet&) = delete;
    OperationSet& operator=(const OperationSet&) = delete;

    // Takes the reference libpulse returned; false when the call failed.
    bool add(pa_operation* operation);
    void cancelAll();

private:
    void prune();
    std::vector<pa_operation*> operations_;
};

} // namespace tambrel
