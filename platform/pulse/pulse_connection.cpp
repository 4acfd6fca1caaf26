/*
 * Holds one client connection to the sound server and tells its listeners what becomes of it. The
 * constructor connects and arms a timer; libpulse's state callback or the timer then takes the
 * connection from connecting to ready or failed. A ready connection can still fail, while a failed
 * one stays so. Once ready it subscribes to server events, which onEvent passes on. Listeners are
 * bare pointers walked from loop callbacks, so adding and removing them needs the loop lock; the
 * destructor takes that lock itself.
 */
#include "platform/pulse/pulse_connection.h"

#include <pulse/error.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <cstdlib>

namespace tambrel {

namespace {
constexpr std::uint64_t connectTimeoutMicroseconds = 5'000'000;
}

Error pulseError(std::string description, int paErrorCode)
{
    return Error{platformErrorDomain, paErrorCode, std::move(description)};
}

Error timerError(const std::string& purpose)
{
    return pulseError("cannot set the timer for " + purpose +
                          ": the sound server's loop could not create one",
                      PA_ERR_INTERNAL);
}

Error readError(const std::string& output, int paErrorCode)
{
    return pulseError("cannot read the recording of \"" + output +
                          "\" from the sound server: " + pa_strerror(paErrorCode),
                      paErrorCode);
}

pa_context* newClientContext(const PulseLoop& loop, const char* name, bool sharedMemory)
{
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Tambrel");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "org.tambrel.Tambrel");
    if (!sharedMemory) pa_proplist_sets(properties, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "true");
    pa_context* context = pa_context_new_with_proplist(loop.api(), name, properties);
    // The context took its own copy of the properties. The caller owns the context, which is null
    // if libpulse could not make one, and still has to connect it.
    pa_proplist_free(properties);
    return context;
}

// For messages: connecting passes a null server and leaves the choice to libpulse. An empty
// variable counts as unset; without PULSE_SERVER and with XDG_RUNTIME_DIR at /run/user/1000, the
// text starts with /run/user/1000/pulse/native.
std::string PulseConnection::serverLocation()
{
    if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr && *server != '\0')
        return std::string(server) + " (from PULSE_SERVER)";
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
        return std::string(runtime) + "/pulse/native (the socket in the runtime folder)";
    return "the default socket (XDG_RUNTIME_DIR is not set)";
}

PulseConnection::PulseConnection(const PulseLoop& loop) : loop_(loop)
{
    context_ = newClientContext(loop_, "Tambrel");
    if (context_ == nullptr) {
        // No listener can be registered yet, so the failure waits in state_ and error_ for whoever
        // asks, as ContentRequest::begin does.
        fail(pulseError("Could not set up a connection to the sound server", PA_ERR_INTERNAL));
        return;
    }
    pa_context_set_state_callback(context_, &PulseConnection::onState, this);
    pa_context_set_subscribe_callback(context_, &PulseConnection::onEvent, this);
    // Never start a server of our own: recording one nobody plays into is useless.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        fail(pulseError("The sound server could not be reached at " + serverLocation() + ": " +
                            pa_strerror(pa_context_errno(context_)),
                        pa_context_errno(context_)));
        return;
    }
    if (!connectTimer_.arm(loop_, context_, connectTimeoutMicroseconds, &PulseConnection::onTimeout, this)) {
        // Without it a server that never answers would hold the start for good.
        fail(timerError("the 5 s bound on connecting to the sound server"));
        pa_context_disconnect(context_);
    }
}

PulseConnection::~PulseConnection()
{
    LoopLock lock(loop_);
    connectTimer_.cancel();
    operations_.cancelAll();
    if (context_ != nullptr) {
        // Callbacks go first: disconnecting reports a state change, which would otherwise reach a
        // connection half torn down.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
}

void PulseConnection::addListener(Listener* listener)
{
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
        listeners_.push_back(listener);
}

void PulseConnection::removeListener(Listener* listener)
{
    // Removing a listener that is not there does nothing, so a request may do it on finishing and
    // again on destruction.
    std::erase(listeners_, listener);
}

void PulseConnection::onState(pa_context* context, void* self)
{
    auto* connection = static_cast<PulseConnection*>(self);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        connection->becomeReady();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
        const int code = pa_context_errno(context);
        if (connection->state_ == State::connecting)
            connection->fail(pulseError("The sound server could not be reached at " + serverLocation() +
                                            ": " + pa_strerror(code),
                                        code));
        else
            connection->fail(pulseError(std::string("The sound server went away (connection lost: ") +
                                            pa_strerror(code) + ")",
                                        code));
        break;
    }
    default:
        break;
    }
}

void PulseConnection::becomeReady()
{
    // A connection that has already failed, on the timeout say, is not revived by a late ready.
    if (state_ != State::connecting) return;
    connectTimer_.cancel();
    state_ = State::ready;
    operations_.add(pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
    const auto listeners = listeners_; // a listener may remove itself
    // The walk goes over the copy and checks the live list before each call: if A's callback
    // removes B, B is still in the copy but is skipped, since it may no longer exist. A listener
    // added meanwhile is not called in this round.
    for (Listener* listener : listeners)
        if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end())
            listener->connectionReady();
}

void PulseConnection::watchOutputs()
{
    // A call before the connection is ready has no effect and is not remembered; it has to be made
    // again once ready.
    if (watchingOutputs_ || state_ != State::ready) return;
    watchingOutputs_ = true;
    // A new subscription replaces the mask of the one before, so the server bit is repeated here.
    operations_.add(pa_context_subscribe(
        context_, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK), nullptr,
        nullptr));
}

void PulseConnection::fail(Error error)
{
    // The first reason stands. Later ones, such as the terminated state that follows our own
    // disconnect, are dropped, so error_ does not change under a listener holding the reference.
    if (state_ == State::failed) return;
    connectTimer_.cancel();
    state_ = State::failed;
    error_ = std::move(error);
    const auto listeners = listeners_;
    for (Listener* listener : listeners)
        if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end())
            listener->connectionFailed(error_);
}

void PulseConnection::onTimeout(void* self)
{
    auto* connection = static_cast<PulseConnection*>(self);
    if (connection->state_ != State::connecting) return;
    // Fail comes before the disconnect: the other way round, onState would see a terminated
    // context while still connecting and report that instead of the timeout.
    connection->fail(pulseError(
        "The sound server at " + serverLocation() + " did not answer within 5 seconds", PA_ERR_TIMEOUT));
    pa_context_disconnect(connection->context_);
}

void PulseConnection::onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* self)
{
    auto* connection = static_cast<PulseConnection*>(self);
    // One value packs what changed and how. A sink added or removed gives outputsChanged, a sink
    // whose volume moved is dropped, and a server event passes whatever its kind.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A sink's changes (its state, its volume) come often and say nothing we use.
    const bool server = facility == PA_SUBSCRIPTION_EVENT_SERVER;
    if (!server && !(facility == PA_SUBSCRIPTION_EVENT_SINK && kind != PA_SUBSCRIPTION_EVENT_CHANGE)) return;
    const auto listeners = connection->listeners_;
    for (Listener* listener : listeners)
        if (std::find(connection->listeners_.begin(), connection->listeners_.end(), listener) !=
            connection->listeners_.end()) {
            if (server)
                listener->serverChanged();
            else
                listener->outputsChanged();
        }
}

} // namespace tambrel
