// A native PipeWire capture of the default output's monitor, to measure what a
// native path would cost beside the pulse path (bench/compare runs it as one
// more recorder). It is a measuring tool, not a product path:
//
//   tambrel_pipewire_bench --out <file.wav> [--latency <frames>] [--flush-ms <ms>]
//
// One pw_stream with stream.capture.sink and no target: the session manager
// links it to the default sink's monitor and moves it when the default changes
// (its "follow" policy); the "default" metadata is watched only to say so on
// stderr. S16LE 48 kHz stereo, a buffer per graph cycle at the quantum the
// graph runs (--latency is what the node asks for, 2048 by default, the
// largest quantum a default graph runs). The process callback gathers the
// audio and writes it once --flush-ms of it is there (250 by default, 0: every
// cycle): a write that extends the file costs about as much as the wake-up
// itself, and what waits in memory stays well inside the 500 ms the recording
// may lose at a kill. "READY" on stdout when the stream first streams.
//
// SIGTERM/SIGINT: the buffer of the first graph cycle that began after the
// signal is the last one written: it holds everything the graph produced up to
// the signal, so the stop waits at most one quantum and needs no re-timing.
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t channels = 2;
constexpr std::uint32_t bytesPerFrame = channels * 2;
// When no cycle comes after the signal (nothing linked, the graph stopped).
constexpr std::uint64_t stopFallbackNs = 250'000'000;

std::int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void putLe32(unsigned char* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// A canonical 44-byte WAV header. Until the stop the sizes say "to the end of
// the file", so a reader can open it after a kill too.
void wavHeader(unsigned char (&header)[44], std::uint32_t dataBytes)
{
    std::memcpy(header, "RIFF\0\0\0\0WAVEfmt ", 16);
    putLe32(header + 4, dataBytes + 36);
    putLe32(header + 16, 16);
    header[20] = 1; // PCM
    header[21] = 0;
    header[22] = channels;
    header[23] = 0;
    putLe32(header + 24, rate);
    putLe32(header + 28, rate * bytesPerFrame);
    header[32] = bytesPerFrame;
    header[33] = 0;
    header[34] = 16;
    header[35] = 0;
    std::memcpy(header + 36, "data", 4);
    putLe32(header + 40, dataBytes);
}

struct Capture {
    pw_main_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_metadata* metadata = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{}, registryListener{}, metadataListener{}, streamListener{};
    spa_source* stopTimer = nullptr;
    int fd = -1;
    std::size_t flushBytes = 0;
    std::vector<unsigned char> pending;       // the data loop's until the loop has ended
    bool readyPrinted = false;                // main loop only
    std::string defaultSink;                  // main loop only
    std::atomic<std::uint64_t> dataBytes{0};  // written by the data loop, read at the end
    std::atomic<std::uint64_t> buffers{0};    // the same
    std::atomic<std::int64_t> stopAtNs{0};    // 0 until the signal; set by the main loop
    std::atomic<std::int64_t> lastCycleNs{0}; // when the last cycle was written; the data loop's
    std::atomic<bool> quitting{false};
    int exitCode = 0; // main loop only
};

void quit(Capture& c)
{
    if (!c.quitting.exchange(true)) pw_main_loop_quit(c.loop);
}

// The audio gathered so far, to the file. The data loop's, until it has ended.
void writePending(Capture& c)
{
    for (std::size_t done = 0; done < c.pending.size();) {
        const auto n = ::write(c.fd, c.pending.data() + done, c.pending.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    c.pending.clear();
}

// Data loop: every buffer queued for us, gathered.
void onProcess(void* data)
{
    auto& c = *static_cast<Capture*>(data);
    pw_time time{};
    pw_stream_get_time_n(c.stream, &time, sizeof time);
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(c.stream)) {
        const spa_data& d = buffer->buffer->datas[0];
        if (d.data != nullptr && d.chunk->size > 0) {
            const auto offset = d.chunk->offset % d.maxsize;
            const auto size = std::min(d.chunk->size, d.maxsize - offset);
            const auto* bytes = static_cast<const unsigned char*>(d.data) + offset;
            c.pending.insert(c.pending.end(), bytes, bytes + size);
            c.dataBytes.fetch_add(size, std::memory_order_relaxed);
            c.buffers.fetch_add(1, std::memory_order_relaxed);
        }
        pw_stream_queue_buffer(c.stream, buffer);
    }
    const auto stopAt = c.stopAtNs.load();
    const bool last = stopAt != 0 && time.now >= stopAt;
    if (last || c.pending.size() >= c.flushBytes) writePending(c);
    if (last) {
        c.lastCycleNs.store(monotonicNs());
        quit(c);
    }
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error)
{
    auto& c = *static_cast<Capture*>(data);
    if (state == PW_STREAM_STATE_STREAMING && !c.readyPrinted) {
        c.readyPrinted = true;
        std::fputs("READY\n", stdout);
        std::fflush(stdout);
    }
    if (state == PW_STREAM_STATE_ERROR) {
        std::fprintf(stderr, "ERROR: the capture stream failed: %s\n", error != nullptr ? error : "?");
        c.exitCode = 2;
        quit(c);
    }
}

constexpr pw_stream_events streamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = onStateChanged;
    events.process = onProcess;
    return events;
}();

// The session manager's "default" metadata: where the default output is now.
int onMetadataProperty(void* data, std::uint32_t, const char* key, const char*, const char* value)
{
    auto& c = *static_cast<Capture*>(data);
    if (key == nullptr || std::strcmp(key, "default.audio.sink") != 0 || value == nullptr) return 0;
    // {"name":"<sink>"}
    std::string json = value;
    const auto at = json.find("\"name\"");
    const auto open = at == std::string::npos ? at : json.find('"', json.find(':', at));
    const auto close = open == std::string::npos ? open : json.find('"', open + 1);
    if (close == std::string::npos) return 0;
    const auto name = json.substr(open + 1, close - open - 1);
    if (name != c.defaultSink) {
        c.defaultSink = name;
        std::fprintf(stderr, "default output: %s\n", name.c_str());
    }
    return 0;
}

constexpr pw_metadata_events metadataEvents = [] {
    pw_metadata_events events{};
    events.version = PW_VERSION_METADATA_EVENTS;
    events.property = onMetadataProperty;
    return events;
}();

void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
              const spa_dict* props)
{
    auto& c = *static_cast<Capture*>(data);
    if (c.metadata != nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0 || props == nullptr)
        return;
    const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
    if (name == nullptr || std::strcmp(name, "default") != 0) return;
    c.metadata = static_cast<pw_metadata*>(
        pw_registry_bind(c.registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (c.metadata != nullptr) pw_metadata_add_listener(c.metadata, &c.metadataListener, &metadataEvents, &c);
}

constexpr pw_registry_events registryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = onGlobal;
    return events;
}();

void onCoreError(void* data, std::uint32_t id, int, int res, const char* message)
{
    auto& c = *static_cast<Capture*>(data);
    if (id != PW_ID_CORE) return;
    std::fprintf(stderr, "ERROR: the PipeWire connection failed: %s (%s)\n", message, std::strerror(-res));
    c.exitCode = 2;
    quit(c);
}

constexpr pw_core_events coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = onCoreError;
    return events;
}();

void onStopTimer(void* data, std::uint64_t)
{
    quit(*static_cast<Capture*>(data));
}

// Main loop: the signal. From here the data loop writes one more cycle.
void onSignal(void* data, int)
{
    auto& c = *static_cast<Capture*>(data);
    if (c.stopAtNs.load() != 0) return;
    c.stopAtNs.store(monotonicNs());
    if (pw_stream_get_state(c.stream, nullptr) != PW_STREAM_STATE_STREAMING) {
        quit(c);
        return;
    }
    timespec after{0, static_cast<long>(stopFallbackNs)};
    pw_loop_update_timer(pw_main_loop_get_loop(c.loop), c.stopTimer, &after, nullptr, false);
}

bool connect(Capture& c, std::uint32_t latencyFrames)
{
    c.core = pw_context_connect(c.context, nullptr, 0);
    if (c.core == nullptr) {
        std::fprintf(stderr, "ERROR: cannot connect to PipeWire: %s\n", std::strerror(errno));
        return false;
    }
    pw_core_add_listener(c.core, &c.coreListener, &coreEvents, &c);
    c.registry = pw_core_get_registry(c.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(c.registry, &c.registryListener, &registryEvents, &c);

    const auto latency = std::to_string(latencyFrames) + "/" + std::to_string(rate);
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                          "Production", PW_KEY_NODE_NAME, "tambrel_pipewire_bench",
                          PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
    c.stream = pw_stream_new(c.core, "system audio", props);
    if (c.stream == nullptr) {
        std::fprintf(stderr, "ERROR: cannot make the capture stream: %s\n", std::strerror(errno));
        return false;
    }
    pw_stream_add_listener(c.stream, &c.streamListener, &streamEvents, &c);

    unsigned char podBuffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16_LE;
    info.rate = rate;
    info.channels = channels;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(c.stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
        std::fprintf(stderr, "ERROR: cannot connect the capture stream\n");
        return false;
    }
    return true;
}

void finishFile(Capture& c)
{
    writePending(c);
    const auto bytes = c.dataBytes.load();
    // The quantum the graph ran at, on average: what the cost figures mean.
    if (const auto buffers = c.buffers.load(); buffers > 0)
        std::fprintf(stderr, "%llu buffers of %llu frames on average\n",
                     static_cast<unsigned long long>(buffers),
                     static_cast<unsigned long long>(bytes / bytesPerFrame / buffers));
    unsigned char header[44];
    wavHeader(header, static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, 0xFFFFFFFFu - 36)));
    if (::pwrite(c.fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        std::fprintf(stderr, "ERROR: cannot finish the file: %s\n", std::strerror(errno));
        c.exitCode = 3;
    }
    if (::close(c.fd) != 0 && c.exitCode == 0) c.exitCode = 3;
}

int usage()
{
    std::fputs("usage: tambrel_pipewire_bench --out <file.wav> [--latency <frames>] [--flush-ms <ms>]\n",
               stderr);
    return 64;
}

} // namespace

int main(int argc, char** argv)
{
    std::string out;
    long latency = 2048;
    long flushMs = 250;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--out") == 0)
            out = argv[i + 1];
        else if (std::strcmp(argv[i], "--latency") == 0)
            latency = std::strtol(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--flush-ms") == 0)
            flushMs = std::strtol(argv[i + 1], nullptr, 10);
        else
            return usage();
    }
    if (out.empty() || argc % 2 == 0 || latency < 32 || latency > 8192 || flushMs < 0 || flushMs > 400)
        return usage();

    // Blocked before any thread starts, so the signals reach the loop's
    // signalfd only, never a default action on the data thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Capture c;
    c.flushBytes = static_cast<std::size_t>(flushMs) * rate / 1000 * bytesPerFrame;
    // Room for a flush and the cycle that crosses it, allocated once.
    c.pending.reserve(c.flushBytes + 8192 * bytesPerFrame);
    c.fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (c.fd < 0) {
        std::fprintf(stderr, "ERROR: cannot create %s: %s\n", out.c_str(), std::strerror(errno));
        return 3;
    }
    unsigned char header[44];
    wavHeader(header, 0xFFFFFFFFu - 36);
    if (::write(c.fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
        std::fprintf(stderr, "ERROR: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
        return 3;
    }

    pw_init(&argc, &argv);
    c.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(c.loop);
    pw_loop_add_signal(loop, SIGTERM, onSignal, &c);
    pw_loop_add_signal(loop, SIGINT, onSignal, &c);
    c.stopTimer = pw_loop_add_timer(loop, onStopTimer, &c);
    c.context = pw_context_new(loop, nullptr, 0);
    if (c.context == nullptr || !connect(c, static_cast<std::uint32_t>(latency)))
        c.exitCode = 2;
    else
        pw_main_loop_run(c.loop);

    if (c.stream != nullptr) pw_stream_destroy(c.stream);
    if (c.metadata != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c.metadata));
    if (c.registry != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c.registry));
    if (c.core != nullptr) pw_core_disconnect(c.core);
    if (c.context != nullptr) pw_context_destroy(c.context);
    pw_main_loop_destroy(c.loop);
    pw_deinit();
    finishFile(c);
    // Where the stop's time goes: waiting for the cycle, then the teardown.
    if (const auto stopAt = c.stopAtNs.load(); stopAt != 0) {
        const auto last = c.lastCycleNs.load();
        std::fprintf(stderr,
                     "stop: last cycle written %.1f ms after the signal, file finished %.1f ms after it\n",
                     last != 0 ? static_cast<double>(last - stopAt) / 1e6 : -1.0,
                     static_cast<double>(monotonicNs() - stopAt) / 1e6);
    }
    return c.exitCode;
}
