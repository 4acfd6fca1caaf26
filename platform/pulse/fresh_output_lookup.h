// The server's outputs as a new client sees them: a connection opened for
// one lookup and closed after it. pipewire-pulse keeps each client's view of
// the default from what that client's connection has been told, and a
// connection that missed a change can report the old default until it
// closes; a new one reads the default as it is now.
//
// Loop lock held for every call; the completion runs on the loop thread.
#pragma once

#include "platform/pulse/output_list_query.h"
#include "platform/pulse/pulse_loop.h"

#include <pulse/context.h>

#include <memory>

namespace tambrel {

class FreshOutputLookup {
public:
    using Completion = OutputListQuery::Completion;

    explicit FreshOutputLookup(const PulseLoop& loop) : loop_(loop) {}
    ~FreshOutputLookup();
    FreshOutputLookup(const FreshOutputLookup&) = delete;
    FreshOutputLookup& operator=(const FreshOutputLookup&) = delete;

    // Replaces a lookup under way. The completion runs once, unless the
    // lookup is cancelled or started again first. `timerContext` is the
    // process's connection: it keeps the clock of the lookup's deadline, and
    // of closing the lookup's own connection after it.
    void start(pa_context* timerContext, Completion completion);
    bool running() const { return static_cast<bool>(completion_); }
    // The completion will not run; a connection still closing stays so.
    void cancel();
    // Cancelled, and every connection of its own closed now.
    void close();

private:
    struct ContextCloser {
        void operator()(pa_context* context) const;
    };
    using OwnedContext = std::unique_ptr<pa_context, ContextCloser>;

    static void onState(pa_context* context, void* self);
    static void onDeadline(void* self);
    static void onClose(void* self);
    void finish(Result<std::vector<Display>> result);

    const PulseLoop& loop_;
    pa_context* timerContext_ = nullptr;
    OwnedContext context_;
    // Closed on the loop's next turn: a connection is not closed from inside
    // its own callbacks.
    OwnedContext closing_;
    OutputListQuery query_;
    Completion completion_;
    LoopTimer deadline_;
    LoopTimer closeTimer_;
};

} // namespace tambrel
