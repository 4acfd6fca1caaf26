#include "platform/pulse/fresh_output_lookup.h"

#include "platform/pulse/pulse_connection.h"

#include <pulse/error.h>

namespace tambrel {

namespace {
// A server too busy to greet a new client in this time is asked again later.
constexpr std::uint64_t deadlineMicroseconds = 2'000'000;
} // namespace

void FreshOutputLookup::ContextCloser::operator()(pa_context* context) const
{
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
}

FreshOutputLookup::~FreshOutputLookup()
{
    close();
}

void FreshOutputLookup::start(pa_context* timerContext, Completion completion)
{
    cancel();
    timerContext_ = timerContext;
    completion_ = std::move(completion);
    // No audio goes over it: no shared memory to size (which a file-size
    // limit refuses, and libpulse then says so on standard error).
    context_.reset(newClientContext(loop_, "Tambrel output lookup", false));
    if (!context_) {
        finish(pulseError("Could not set up a connection to the sound server", PA_ERR_INTERNAL));
        return;
    }
    pa_context_set_state_callback(context_.get(), &FreshOutputLookup::onState, this);
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        finish(pulseError(std::string("The sound server could not be reached: ") +
                              pa_strerror(pa_context_errno(context_.get())),
                          pa_context_errno(context_.get())));
        return;
    }
    if (!deadline_.arm(loop_, timerContext_, deadlineMicroseconds, &FreshOutputLookup::onDeadline, this))
        finish(timerError("the bound on a lookup of the default output"));
}

void FreshOutputLookup::cancel()
{
    deadline_.cancel();
    query_.cancel();
    completion_ = nullptr;
    context_.reset();
}

void FreshOutputLookup::close()
{
    cancel();
    closeTimer_.cancel();
    closing_.reset();
}

void FreshOutputLookup::onState(pa_context* context, void* self)
{
    auto* lookup = static_cast<FreshOutputLookup*>(self);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        lookup->query_.start(
            context, [lookup](Result<std::vector<Display>> outputs) { lookup->finish(std::move(outputs)); });
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        lookup->finish(pulseError(std::string("The sound server could not be reached: ") +
                                      pa_strerror(pa_context_errno(context)),
                                  pa_context_errno(context)));
        break;
    default:
        break;
    }
}

void FreshOutputLookup::onDeadline(void* self)
{
    auto* lookup = static_cast<FreshOutputLookup*>(self);
    lookup->finish(
        pulseError("The sound server did not answer a lookup of its outputs in time", PA_ERR_TIMEOUT));
}

void FreshOutputLookup::finish(Result<std::vector<Display>> result)
{
    if (!completion_) return;
    Completion completion = std::move(completion_);
    completion_ = nullptr;
    deadline_.cancel();
    query_.cancel();
    if (context_) {
        // We may be inside this connection's callback: it closes on the next
        // turn, and tells us nothing more meanwhile.
        pa_context_set_state_callback(context_.get(), nullptr, nullptr);
        closing_ = std::move(context_);
        // Without the timer it stays open until the next lookup or the end.
        (void)closeTimer_.arm(loop_, timerContext_, 0, &FreshOutputLookup::onClose, this);
    }
    completion(std::move(result));
}

void FreshOutputLookup::onClose(void* self)
{
    static_cast<FreshOutputLookup*>(self)->closing_.reset();
}

} // namespace tambrel
