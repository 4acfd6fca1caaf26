/*
 * Lists the sound server's outputs in two asynchronous steps: start asks for the server info,
 * onServerInfo keeps the default sink's name and asks for the sinks, and onSinkInfo collects them
 * one by one until the end marker. That order matters, because a sink is marked as default by
 * comparing it with the name kept from the first step. Failure at either step and the finished
 * list both leave through finish, which answers once.
 */
#include "platform/pulse/output_list_query.h"

#include "platform/pulse/pulse_connection.h"

#include <pulse/error.h>

#include <algorithm>

namespace tambrel {

void OutputListQuery::start(pa_context* context, Completion completion)
{
    // An earlier query's operations go before its results are cleared, so no late answer adds its
    // sinks to the new list. If the request cannot be sent, the completion runs before start
    // returns.
    operations_.cancelAll();
    completion_ = std::move(completion);
    defaultSink_.clear();
    displays_.clear();
    if (!operations_.add(pa_context_get_server_info(context, &OutputListQuery::onServerInfo, this)))
        finish(pulseError(std::string("Could not ask the sound server for its outputs: ") +
                              pa_strerror(pa_context_errno(context)),
                          pa_context_errno(context)));
}

void OutputListQuery::onServerInfo(pa_context* context, const pa_server_info* info, void* self)
{
    auto* query = static_cast<OutputListQuery*>(self);
    if (info == nullptr) {
        query->finish(pulseError(std::string("The sound server did not describe itself: ") +
                                     pa_strerror(pa_context_errno(context)),
                                 pa_context_errno(context)));
        return;
    }
    if (info->default_sink_name != nullptr) query->defaultSink_ = info->default_sink_name;
    if (!query->operations_.add(pa_context_get_sink_info_list(context, &OutputListQuery::onSinkInfo, self)))
        query->finish(pulseError(std::string("Could not ask the sound server for its outputs: ") +
                                     pa_strerror(pa_context_errno(context)),
                                 pa_context_errno(context)));
}

void OutputListQuery::onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self)
{
    auto* query = static_cast<OutputListQuery*>(self);
    if (eol < 0) {
        query->finish(pulseError(std::string("The sound server did not list its outputs: ") +
                                     pa_strerror(pa_context_errno(context)),
                                 pa_context_errno(context)));
        return;
    }
    if (eol > 0) {
        auto& displays = query->displays_;
        // Sinks A, B, C with B as default become B, A, C: the others keep the server's order, and
        // with no default among them nothing moves.
        std::stable_partition(displays.begin(), displays.end(),
                              [](const Display& display) { return display.isDefault; });
        query->finish(std::move(displays));
        return;
    }
    if (info == nullptr || info->name == nullptr) return;
    Display display;
    display.identifier = info->name;
    display.description = info->description != nullptr ? info->description : info->name;
    if (info->monitor_source_name != nullptr) display.monitorSource = info->monitor_source_name;
    display.isDefault = display.identifier == query->defaultSink_;
    // PulseAudio's module-always-sink and pipewire-pulse both add it while no
    // other output exists.
    display.placeholder = display.identifier == "auto_null";
    query->displays_.push_back(std::move(display));
}

void OutputListQuery::cancel()
{
    operations_.cancelAll();
    completion_ = nullptr;
}

void OutputListQuery::finish(Result<std::vector<Display>> result)
{
    if (!completion_) return;
    // Moved out and emptied first, so running() is already false inside the completion, which may
    // start this query again; nothing here touches the query after the call.
    Completion completion = std::move(completion_);
    completion_ = nullptr;
    completion(std::move(result));
}

} // namespace tambrel
