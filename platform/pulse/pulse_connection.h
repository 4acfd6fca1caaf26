// The process's connection to the sound server: one libpulse context on the
// shared loop, its start-up bounded in time, and the server events that the
// streams recorded through it need.
//
// Everything here runs with the loop lock held: on the loop thread inside
// callbacks, or on a caller's thread under LoopLock.
#pragma once

#include "platform/error.h"
#include "platform/pulse/pulse_loop.h"

#include <pulse/context.h>

#include <string>
#include <vector>

namespace tambrel {

class PulseConnection {
public:
    enum class State { connecting, ready, failed };

    // Hears what happens to the connection; registered while it cares.
    class Listener {
    public:
        virtual void connectionReady() {}
        // The connection failed before it was ready, or was lost later.
        virtual void connectionFailed(const Error&) {}
        // The server's defaults may have changed.
        virtual void serverChanged() {}
        // An output was added or removed.
        virtual void outputsChanged() {}

    protected:
        ~Listener() = default;
    };

    // Starts connecting at once. Loop lock held by the caller.
    explicit PulseConnection(const PulseLoop& loop);
    // Takes the loop lock itself.
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    State state() const { return state_; }
    // Why the connection failed (state failed only).
    const Error& error() const { return error_; }
    pa_context* context() const { return context_; }
    const PulseLoop& loop() const { return loop_; }

    void addListener(Listener* listener);
    void removeListener(Listener* listener);
    // Loop lock held, connection ready. From now on listeners hear when an
    // output is added or removed, too. Asked for only where it is used: with
    // these events on pipewire-pulse, which has no use for them, a recording
    // across server restarts came out a graph cycle off in its timeline in
    // 2 of 5 runs (0 of 12 without; not traced).
    void watchOutputs();

    // Where the server was looked for, for people.
    static std::string serverLocation();

private:
    static void onState(pa_context* context, void* self);
    static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                        void* self);
    static void onTimeout(void* self);
    void fail(Error error);
    void becomeReady();

    const PulseLoop& loop_;
    pa_context* context_ = nullptr;
    State state_ = State::connecting;  // loop lock
    Error error_;                      // loop lock
    std::vector<Listener*> listeners_; // loop lock
    LoopTimer connectTimer_;           // loop lock
    OperationSet operations_;          // loop lock
    bool watchingOutputs_ = false;     // loop lock
};

// A new libpulse context on the loop, named as this program; `sharedMemory`
// false for a connection no audio goes over. Null when libpulse could not
// create one.
pa_context* newClientContext(const PulseLoop& loop, const char* name, bool sharedMemory = true);

// Errors of the sound server, worded for the person who reads them.
Error pulseError(std::string description, int paErrorCode);
// A timer that libpulse could not create; `purpose` says what it bounds.
Error timerError(const std::string& purpose);
// The recording of `output` can no longer be read (libpulse error `paErrorCode`).
Error readError(const std::string& output, int paErrorCode);

} // namespace tambrel
