// Plays a raw file (s16le stereo 48 kHz) at the server's ordinary latency,
// as a media player does, and prints on the monotonic clock which of its
// frames the server says it is playing: the player's own view, which is
// what a listener hears, against which the readers of a monitor are lined
// up (bench/pulse/standby-probe).
//
//   play_probe --device NAME --file RAW [--seconds S]
//
//   P <ns> <frame playing now> <sink_usec>   (every 50 ms)
//   M <ns> <sink>                            (moved)
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Four bytes a frame. The file is played from its first byte with no header parsed.
constexpr pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Handed to the callbacks as their user data. They all run inside the main loop on one thread, so
// no field needs a lock, and the object must outlive the loop.
struct Player {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::string device;
    std::vector<char> data;
    // In bytes, and never more than data.size(), so the subtraction in onWrite cannot wrap.
    std::size_t written = 0;
    double seconds = 12;
    long long startNs = 0;
};

// Gives the server what it asks for, cut to what is left of the file. At the end it writes nothing
// more, but the program runs on until its time is up. With no free callback given, the library
// copies the bytes.
void onWrite(pa_stream* stream, size_t bytes, void* self)
{
    auto* player = static_cast<Player*>(self);
    bytes = std::min(bytes, player->data.size() - player->written);
    if (bytes == 0) return;
    pa_stream_write(stream, player->data.data() + player->written, bytes, nullptr, 0, PA_SEEK_RELATIVE);
    player->written += bytes;
}

void onMoved(pa_stream* stream, void*)
{
    std::printf("M %lld %s\n", nowNs(), pa_stream_get_device_name(stream));
}

void onTiming(pa_stream* stream, int success, void*)
{
    const pa_timing_info* info = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
    pa_usec_t playing = 0;
    // No line is printed while the stream has no time to report yet.
    if (info == nullptr || pa_stream_get_time(stream, &playing) < 0) return;
    // Microseconds to frames, multiplied first to keep the precision: 250000 gives 12000.
    std::printf("P %lld %lld %llu\n", nowNs(), (long long)(playing * 48000 / 1'000'000),
                (unsigned long long)info->sink_usec);
}

// A time event fires once, so each tick sets up the next one, 50 ms from now, unless the time is
// up.
void onTick(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self)
{
    auto* player = static_cast<Player*>(self);
    if (static_cast<double>(nowNs() - player->startNs) / 1e9 > player->seconds) {
        pa_mainloop_quit(player->loop, 0);
        return;
    }
    // The stream is null until the context is ready. Dropping the operation's reference does not
    // cancel the request; onTiming still gets the answer.
    if (player->stream != nullptr && pa_stream_get_state(player->stream) == PA_STREAM_READY)
        if (pa_operation* op = pa_stream_update_timing_info(player->stream, &onTiming, player))
            pa_operation_unref(op);
    struct timeval next;
    // The loop's timers take wall-clock time, unlike the monotonic stamps that are printed.
    pa_gettimeofday(&next);
    pa_timeval_add(&next, 50'000);
    api->time_restart(event, &next);
}

void onContext(pa_context* context, void* self)
{
    auto* player = static_cast<Player*>(self);
    const auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        player->stream = pa_stream_new(context, "play probe", &spec, nullptr);
        pa_stream_set_write_callback(player->stream, &onWrite, player);
        pa_stream_set_moved_callback(player->stream, &onMoved, player);
        // The null buffer attributes leave the latency to the server. Interpolation lets the
        // playing time advance between timing updates.
        if (pa_stream_connect_playback(player->stream, player->device.c_str(), nullptr,
                                       PA_STREAM_INTERPOLATE_TIMING, nullptr, nullptr) < 0) {
            std::fprintf(stderr, "connect failed: %s\n", pa_strerror(pa_context_errno(context)));
            std::exit(2);
        }
    } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        pa_mainloop_quit(player->loop, 1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    Player player;
    std::string file;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--device") player.device = argv[i + 1];
        if (flag == "--file") file = argv[i + 1];
        if (flag == "--seconds") player.seconds = std::atof(argv[i + 1]);
    }
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) return 2;
    std::fseek(in, 0, SEEK_END);
    // The whole file is in memory before connecting, so the write callback never waits for the
    // disk.
    player.data.resize(static_cast<std::size_t>(std::ftell(in)));
    std::fseek(in, 0, SEEK_SET);
    if (std::fread(player.data.data(), 1, player.data.size(), in) != player.data.size()) return 2;
    std::fclose(in);
    // Line buffering lets a reader on a pipe see each line as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    player.loop = pa_mainloop_new();
    pa_mainloop_api* api = pa_mainloop_get_api(player.loop);
    player.context = pa_context_new(api, "play probe");
    pa_context_set_state_callback(player.context, &onContext, &player);
    if (pa_context_connect(player.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 2;
    // Set before the first tick, which measures against it; connecting therefore counts towards
    // the playing time.
    player.startNs = nowNs();
    struct timeval first;
    pa_gettimeofday(&first);
    api->time_new(api, &first, &onTick, &player);
    int result = 0;
    // The result is what the quit call passed: 0 when the time ran out, 1 when the context failed
    // or ended.
    pa_mainloop_run(player.loop, &result);
    return result;
}
