// Records what a sound server reports about one record stream, line by line,
// on the monotonic clock: every delivery (R), every timing reply (T) and every
// move (M). The sequences in tests/pulse/timing_sequences/ were taken with it:
//
//   timing_probe [--source NAME] [--fragment-ms N] [--timing-ms N] [--seconds S]
//                (--fragment-ms 0: the server's ordinary latency, a standby
//                reader that keeps no idle output awake)
//                [--maxlength-ms N] [--raw FILE] [--change S:MS]...
//
//   R <ns> <frames> <hole>
//   T <ns> <write_index> <read_index> <source_usec> <sink_usec> <transport_usec> <latency_usec>
//   M <ns> <source>
//   B <ns> <maxlength> <fragsize> <source>   (once connected)
//   F <ns> <fragsize asked> / A <ns> <fragsize granted>
//                                            (--change: S seconds after the
//                                            start, ask for MS ms fragments)
//
// Frames are stereo int16 at 48 kHz; indices are bytes. --raw also writes the
// audio itself (holes left out), to be lined up against what was played.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Connects to a sound server and prints what it reports about one record stream, all on a
// single-threaded main loop. The ready context leads to connectStream, either directly for a named
// source or through the server's default sink to its monitor. From then on the stream callbacks
// print deliveries and moves, while a repeating timer requests timing, sends due fragment changes
// and ends the run. All callbacks share one Probe, which lives in main until the loop returns, so
// they need no lock. With this sample format a frame is 4 bytes.
constexpr pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};

long long nowNs();

struct Probe {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::string source;
    // 0 selects the standby connection in connectStream rather than an empty fragment.
    int fragmentMs = 20;
    int timingMs = 50;
    int maxlengthMs = -1; // the server's default
    double seconds = 10;
    // Set just before the loop runs, so the run length and the --change times include the time
    // spent connecting.
    long long startNs = 0;
    // True while a timing request is unanswered, which keeps a slow server from gathering a
    // backlog of them.
    bool timingPending = false;
    std::FILE* raw = nullptr;
    struct Change {
        double at;
        int fragmentMs;
        bool done;
    };
    std::vector<Change> changes;
};

// Prints the fragment size now in force, then the success flag, so a refused request still leaves
// a line.
void onChanged(pa_stream* stream, int success, void*)
{
    const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(stream);
    std::printf("A %lld %u %d\n", nowNs(), attributes != nullptr ? attributes->fragsize : 0u, success);
}

// Sends each change once, at the first tick at or after its time with the stream ready. Changes
// that fall due together go out in the same tick, in command-line order.
void changeFragments(Probe& probe)
{
    const double elapsed = static_cast<double>(nowNs() - probe.startNs) / 1e9;
    for (auto& change : probe.changes) {
        if (change.done || elapsed < change.at) continue;
        // Marked before the request is made, so one that cannot be sent is not tried again at the
        // next tick.
        change.done = true;
        pa_buffer_attr attributes;
        // All bits set is PulseAudio's value for "let the server choose"; only the fragment size
        // is asked for. 50 ms becomes 2400 frames, or 9600 bytes.
        std::memset(&attributes, 0xff, sizeof attributes);
        attributes.fragsize = (uint32_t)pa_usec_to_bytes((pa_usec_t)change.fragmentMs * 1000, &spec);
        std::printf("F %lld %u\n", nowNs(), attributes.fragsize);
        if (pa_operation* op = pa_stream_set_buffer_attr(probe.stream, &attributes, &onChanged, &probe))
            pa_operation_unref(op);
    }
}

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void onTiming(pa_stream* stream, int success, void* self)
{
    auto* probe = static_cast<Probe*>(self);
    // Cleared before any early return, as a failed reply would otherwise stop all further
    // requests.
    probe->timingPending = false;
    const pa_timing_info* info = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
    if (info == nullptr) return;
    pa_usec_t latency = 0;
    int negative = 0;
    // Stays -1 when the library has no latency to give. Otherwise the sign, which it returns
    // separately, is put back: 300 with the negative flag prints as -300.
    long long reported = -1;
    if (pa_stream_get_latency(stream, &latency, &negative) == 0)
        reported = negative != 0 ? -(long long)latency : (long long)latency;
    std::printf("T %lld %lld %lld %llu %llu %llu %lld\n", nowNs(), (long long)info->write_index,
                (long long)info->read_index, (unsigned long long)info->source_usec,
                (unsigned long long)info->sink_usec, (unsigned long long)info->transport_usec, reported);
}

// The timer that drives the run. Past the time limit it quits the loop without re-arming itself;
// until then, it acts on the stream only once that is ready.
void onTick(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self)
{
    auto* probe = static_cast<Probe*>(self);
    if (static_cast<double>(nowNs() - probe->startNs) / 1e9 > probe->seconds) {
        pa_mainloop_quit(probe->loop, 0);
        return;
    }
    if (probe->stream != nullptr && pa_stream_get_state(probe->stream) == PA_STREAM_READY)
        changeFragments(*probe);
    if (probe->stream != nullptr && pa_stream_get_state(probe->stream) == PA_STREAM_READY &&
        !probe->timingPending) {
        if (pa_operation* op = pa_stream_update_timing_info(probe->stream, &onTiming, probe)) {
            // Set only if the request was really made, as no reply would come to clear it.
            // Dropping the operation's reference does not cancel it.
            probe->timingPending = true;
            pa_operation_unref(op);
        }
    }
    api->time_restart(event, nullptr);
    // The next tick is counted from now, not from the last due time, so a late tick does not cause
    // a burst of catching up. Timer deadlines use the wall clock, unlike the printed stamps.
    struct timeval next;
    pa_gettimeofday(&next);
    pa_timeval_add(&next, (pa_usec_t)probe->timingMs * 1000);
    api->time_restart(event, &next);
}

void onRead(pa_stream* stream, size_t, void* self)
{
    auto* probe = static_cast<Probe*>(self);
    const void* data = nullptr;
    size_t bytes = 0;
    // Reads until the buffer is empty, since one callback may cover several fragments. Zero bytes
    // means nothing is left, and then there is nothing to drop.
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
        // Null data with a non-zero size is a hole: its length is printed with a final 1, and it
        // must still be dropped to move on.
        std::printf("R %lld %zu %d\n", nowNs(), bytes / 4, data == nullptr ? 1 : 0);
        // A hole adds nothing to the file, so file positions after it fall behind the stream by
        // the hole's length; the R lines tell by how much.
        if (probe->raw != nullptr && data != nullptr) std::fwrite(data, 1, bytes, probe->raw);
        pa_stream_drop(stream);
    }
}

void onMoved(pa_stream* stream, void*)
{
    std::printf("M %lld %s\n", nowNs(), pa_stream_get_device_name(stream));
}

// Runs at every state change but prints only at ready, when the granted buffer sizes and the
// device name are known.
void onState(pa_stream* stream, void*)
{
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return;
    const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(stream);
    std::printf("B %lld %u %u %s\n", nowNs(), attributes->maxlength, attributes->fragsize,
                pa_stream_get_device_name(stream));
}

// The callbacks are set before connecting, so that no early state change or delivery is missed.
void connectStream(Probe& probe, const char* source)
{
    probe.stream = pa_stream_new(probe.context, "timing probe", &spec, nullptr);
    pa_stream_set_state_callback(probe.stream, &onState, &probe);
    pa_stream_set_read_callback(probe.stream, &onRead, &probe);
    pa_stream_set_moved_callback(probe.stream, &onMoved, &probe);
    pa_buffer_attr attributes;
    // Fields left at all ones get the server's defaults. In standby, that includes the fragment
    // size.
    std::memset(&attributes, 0xff, sizeof attributes);
    // 0: the server's ordinary latency, as a reader that keeps no output awake.
    const bool standby = probe.fragmentMs == 0;
    if (!standby) attributes.fragsize = (uint32_t)pa_usec_to_bytes((pa_usec_t)probe.fragmentMs * 1000, &spec);
    if (probe.maxlengthMs > 0)
        attributes.maxlength = (uint32_t)pa_usec_to_bytes((pa_usec_t)probe.maxlengthMs * 1000, &spec);
    // ADJUST_LATENCY asks the server to fit the source's own latency to the fragment size. Standby
    // leaves that alone and does not keep an idle device from suspending.
    const auto flags = standby ? PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND : PA_STREAM_ADJUST_LATENCY;
    // Success only means the request was sent; readiness arrives later through onState.
    if (pa_stream_connect_record(probe.stream, source, &attributes, flags) < 0) {
        std::fprintf(stderr, "connect failed: %s\n", pa_strerror(pa_context_errno(probe.context)));
        std::exit(2);
    }
}

void onSink(pa_context*, const pa_sink_info* info, int eol, void* self)
{
    auto* probe = static_cast<Probe*>(self);
    // The list callback runs once more to mark its end, or with a negative eol on error, and
    // neither call carries a sink.
    if (eol != 0 || info == nullptr) return;
    connectStream(*probe, info->monitor_source_name);
}

void onServer(pa_context* context, const pa_server_info* info, void* self)
{
    pa_operation_unref(pa_context_get_sink_info_by_name(context, info->default_sink_name, &onSink, self));
}

// Without a --source, the default sink's name takes one round trip and its monitor's name another
// before the stream can connect.
void onContext(pa_context* context, void* self)
{
    auto* probe = static_cast<Probe*>(self);
    const auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        if (!probe->source.empty())
            connectStream(*probe, probe->source.c_str());
        else
            pa_operation_unref(pa_context_get_server_info(context, &onServer, probe));
    } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        std::fprintf(stderr, "context: %s\n", pa_strerror(pa_context_errno(context)));
        pa_mainloop_quit(probe->loop, 1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    Probe probe;
    // Arguments are read in pairs, so a last flag without a value is ignored and an unknown flag
    // is skipped along with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--source")
            probe.source = argv[i + 1];
        else if (flag == "--fragment-ms")
            probe.fragmentMs = std::atoi(argv[i + 1]);
        else if (flag == "--timing-ms")
            probe.timingMs = std::atoi(argv[i + 1]);
        else if (flag == "--seconds")
            probe.seconds = std::atof(argv[i + 1]);
        else if (flag == "--maxlength-ms")
            probe.maxlengthMs = std::atoi(argv[i + 1]);
        else if (flag == "--raw")
            probe.raw = std::fopen(argv[i + 1], "wb");
        else if (flag == "--change") {
            // "3:50" asks for 50 ms fragments 3 s after the start; a value without a colon is
            // passed over.
            const std::string value = argv[i + 1];
            const auto colon = value.find(':');
            if (colon == std::string::npos) continue;
            probe.changes.push_back({std::atof(value.substr(0, colon).c_str()),
                                     std::atoi(value.substr(colon + 1).c_str()), false});
        }
    }
    // Output to a file or pipe would otherwise be held in large blocks; this way each finished
    // line is written out even if the run is cut short.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    probe.loop = pa_mainloop_new();
    pa_mainloop_api* api = pa_mainloop_get_api(probe.loop);
    probe.context = pa_context_new(api, "timing probe");
    pa_context_set_state_callback(probe.context, &onContext, &probe);
    // NOAUTOSPAWN makes a missing server an error instead of starting a new one to be measured.
    if (pa_context_connect(probe.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        std::fprintf(stderr, "connect: %s\n", pa_strerror(pa_context_errno(probe.context)));
        return 2;
    }
    probe.startNs = nowNs();
    struct timeval first;
    pa_gettimeofday(&first);
    // Due at once, so the first tick comes as soon as the loop runs; later ones re-arm themselves.
    api->time_new(api, &first, &onTick, &probe);
    int result = 0;
    pa_mainloop_run(probe.loop, &result);
    if (probe.raw != nullptr) std::fclose(probe.raw);
    // 0 after a full run, 1 if the context failed or ended; failed connect calls exit with 2
    // earlier.
    return result;
}
