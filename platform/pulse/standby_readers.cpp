#include "platform/pulse/standby_readers.h"

#include <pulse/proplist.h>

#include <algorithm>

namespace tambrel {

namespace {

// One float peak per period: the period is the reader's fragment, and the
// server sets the monitor's latency to half of it.
constexpr std::uint32_t peaksPerSecond = 25;

} // namespace

void StandbyReaders::StreamRelease::operator()(pa_stream* stream) const
{
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

void StandbyReaders::refresh(pa_context* context, std::string recorded)
{
    recorded_ = std::move(recorded);
    query_.start(context, [this, context](Result<std::vector<Display>> outputs) {
        // Without a list the readers stay as they are: the next change of
        // the outputs or of where we record asks again.
        if (outputs) settle(context, *outputs);
    });
}

void StandbyReaders::settle(pa_context* context, const std::vector<Display>& outputs)
{
    // The recorded output has no reader of ours until the recording has moved.
    const auto wanted = [&](const std::string& monitor) { return monitor != recorded_ || moved_; };
    std::erase_if(readers_, [&](const auto& entry) {
        const pa_stream_state_t state = pa_stream_get_state(entry.second.get());
        const bool listed = std::any_of(outputs.begin(), outputs.end(), [&](const Display& output) {
            return output.monitorSource == entry.first;
        });
        return !wanted(entry.first) || !listed || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
    });
    for (const Display& output : outputs) {
        const std::string& monitor = output.monitorSource;
        if (monitor.empty() || output.placeholder || !wanted(monitor) || readers_.contains(monitor)) continue;
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, peaksPerSecond, 1};
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "Output standby");
        Reader reader(pa_stream_new_with_proplist(context, "Output standby", &spec, nullptr, properties));
        pa_proplist_free(properties);
        // A reader the server refuses costs only what it would have kept.
        if (!reader) continue;
        pa_stream_set_read_callback(reader.get(), &StandbyReaders::onRead, nullptr);
        pa_buffer_attr attributes{};
        attributes.maxlength = std::uint32_t(-1);
        attributes.tlength = std::uint32_t(-1);
        attributes.prebuf = std::uint32_t(-1);
        attributes.minreq = std::uint32_t(-1);
        attributes.fragsize = sizeof(float);
        const auto flags = pa_stream_flags_t(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
                                             PA_STREAM_DONT_MOVE | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
        if (pa_stream_connect_record(reader.get(), monitor.c_str(), &attributes, flags) < 0) continue;
        readers_.emplace(monitor, std::move(reader));
    }
}

void StandbyReaders::onRead(pa_stream* stream, std::size_t, void*)
{
    // The peaks are not wanted: only the latency the reader asks for.
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0)
        pa_stream_drop(stream);
}

void StandbyReaders::release()
{
    query_.cancel();
    readers_.clear();
}

} // namespace tambrel
