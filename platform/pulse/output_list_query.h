// Asks the server for its outputs: the server info (which sink is the
// default), then every sink with its monitor. The default comes first.
#pragma once

#include "platform/media_services.h"
#include "platform/pulse/pulse_loop.h"

#include <pulse/context.h>
#include <pulse/introspect.h>

#include <functional>
#include <string>
#include <vector>

namespace tambrel {

class OutputListQuery {
public:
    using Completion = std::function<void(Result<std::vector<Display>>)>;

    OutputListQuery() = default;
    OutputListQuery(const OutputListQuery&) = delete;
    OutputListQuery& operator=(const OutputListQuery&) = delete;

    // Loop lock held. Replaces a query still under way; the completion runs
    // once on the loop thread, unless the query is destroyed or restarted
    // first.
    void start(pa_context* context, Completion completion);
    bool running() const { return static_cast<bool>(completion_); }
    // Loop lock held. The completion will not run.
    void cancel();

private:
    static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
    static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
    void finish(Result<std::vector<Display>> result);

    OperationSet operations_;
    Completion completion_;
    std::string defaultSink_;
    std::vector<Display> displays_;
};

} // namespace tambrel
