// Measures the capture service on private PulseAudio and PipeWire servers:
// time from listing the outputs to the first buffer, CPU and wake-ups per
// recorded minute against parecord on the same server, the tail lost at a
// stop and the stop's duration, and the audio lost across a default switch.
//
//   tambrel_pulse_bench [seconds-of-cpu-run]     (default 20)
#include "platform/pulse/pulse_capture_service.h"
#include "tests/support/sound_server.h"
#include "tests/support/test_signal.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

namespace tambrel::testing {
namespace {

using namespace std::chrono_literals;

// A Session lists the outputs, starts one stream and times its first buffer, while a Collector,
// both the stream's delegate and its output, gathers the audio. Stream callbacks update the
// collector under its mutex and wake waitForFrames, so most waits here follow recorded frames; the
// CPU runs sleep for a fixed time instead. For each server kind, measure runs start and stop
// rounds, then the CPU comparison with parecord, then the default switches. Played test signals
// are aligned with the collected samples afterwards, which turns missing audio into milliseconds.
struct Collector final : StreamOutput, StreamDelegate {
    void streamDidOutputSampleBuffer(Stream&, const SampleBuffer& buffer, StreamOutputType type) override
    {
        // The stream also delivers screen buffers to this object; counting them would end a wait
        // for audio too early.
        if (type != StreamOutputType::audio) return;
        std::lock_guard lock(mutex);
        if (keep) {
            // The data is read as int16, so 1920 bytes append 960 samples. `samples` counts single
            // values, while `frames` below adds the buffer's own frame count.
            const auto* first = reinterpret_cast<const std::int16_t*>(buffer.data.data());
            samples.insert(samples.end(), first, first + buffer.data.size() / 2);
        }
        frames += buffer.frameCount;
        changed.notify_all();
    }
    void streamDidStopWithError(Stream&, const Error& error) override
    {
        std::cerr << "stopped by itself: " << error.description << "\n";
    }
    // The target is the total since the session began, so a caller wanting more audio adds to
    // framesNow(). Returns at once if the total is already reached, and false on timeout.
    bool waitForFrames(std::int64_t atLeast, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return frames >= atLeast; });
    }
    std::int64_t framesNow()
    {
        std::lock_guard lock(mutex);
        return frames;
    }
    Samples copy()
    {
        std::lock_guard lock(mutex);
        return samples;
    }

    std::mutex mutex; // guards the fields below
    std::condition_variable changed;
    bool keep = true;
    Samples samples;
    std::int64_t frames = 0;
    std::shared_ptr<SerialQueue> audio = SerialQueue::create("bench.tambrel.audio");
    std::shared_ptr<SerialQueue> video = SerialQueue::create("bench.tambrel.video");
};

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Turns a completion callback into a blocking call. The promise is shared because a completion may
// arrive after the 5 s timeout, when this frame is gone. A returned Status that tests true is an
// error, the timeout included; `start` must complete at most once, as a second set_value throws.
template <class F>
Status await(F&& start)
{
    auto done = std::make_shared<std::promise<Status>>();
    auto future = done->get_future();
    start([done](Status status) { done->set_value(std::move(status)); });
    if (future.wait_for(5s) != std::future_status::ready) return Error{"bench", 0, "no completion"};
    return future.get();
}

// One capture from listing to stop. Members are destroyed in reverse order, so the session lets go
// of the stream before the collector and the service.
struct Session {
    std::shared_ptr<CaptureService> service = makePulseCaptureService();
    std::shared_ptr<Collector> collector = std::make_shared<Collector>();
    std::shared_ptr<Stream> stream;
    double toFirstBufferMs = 0;

    bool start()
    {
        const auto began = Clock::now();
        auto promise = std::make_shared<std::promise<std::optional<ShareableContent>>>();
        auto future = promise->get_future();
        // A Status that tests true means failure, so content is passed on only when it tests
        // false.
        service->getShareableContent([promise](std::optional<ShareableContent> content, Status status) {
            promise->set_value(status ? std::nullopt : std::move(content));
        });
        if (future.wait_for(5s) != std::future_status::ready) return false;
        auto content = future.get();
        if (!content || content->displays.empty()) return false;
        StreamConfiguration config;
        // A 2 by 2 picture with one second between frames keeps the screen output's share of the
        // measured cost small.
        config.setWidth(2);
        config.setHeight(2);
        config.setMinimumFrameInterval(makeTime(1, 1));
        config.setCapturesAudio(true);
        stream = service->makeStream(ContentFilter::initWithDisplay(content->displays.front(), {}), config,
                                     collector);
        stream->addStreamOutput(collector, StreamOutputType::audio, collector->audio);
        stream->addStreamOutput(collector, StreamOutputType::screen, collector->video);
        if (await([&](CaptureCompletion c) { stream->startCapture(std::move(c)); })) return false;
        // The completed start is not the end of the timing: the clock runs on until audio has
        // actually arrived.
        if (!collector->waitForFrames(1)) return false;
        toFirstBufferMs = msSince(began);
        return true;
    }
    // The Status is dropped and only the time returned, so a stop that never completes shows up as
    // about 5000 ms.
    double stop()
    {
        const auto began = Clock::now();
        await([&](CaptureCompletion c) { stream->stopCapture(std::move(c)); });
        return msSince(began);
    }
};

struct Usage {
    double cpuSeconds;
    double switches; // voluntary + involuntary context switches: wake-ups
};

// Seconds and microseconds are summed separately, with no carry needed: 1 s 600000 us of user time
// plus 0 s 700000 us of system time gives 1 + 1.3 = 2.3 s.
Usage usageOf(const rusage& r)
{
    return {static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6,
            static_cast<double>(r.ru_nvcsw + r.ru_nivcsw)};
}

// Covers every thread of the process, the benchmark's own included, so callers subtract two
// readings.
Usage selfUsage()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return usageOf(r);
}

// Per-thread context switches and CPU ticks, to see who wakes up.
struct ThreadUsage {
    std::string name;
    long switches = 0;
    long ticks = 0;
};

std::map<int, ThreadUsage> threadUsage()
{
    std::map<int, ThreadUsage> result;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const int tid = std::atoi(entry.path().filename().c_str());
        ThreadUsage usage;
        std::ifstream comm(entry.path() / "comm");
        std::getline(comm, usage.name);
        std::ifstream status(entry.path() / "status");
        // The pattern matches both the voluntary and the nonvoluntary line, so the two counts add
        // up, as in usageOf.
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                usage.switches += std::atol(line.substr(line.find(':') + 1).c_str());
        std::ifstream statFile(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        // A thread name may hold spaces or brackets, so parsing starts after the last ')' and the
        // space behind it, at field 3. Fields 14 and 15 are user and system time in clock ticks.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) usage.ticks += std::atol(field.c_str());
        result[tid] = usage;
    }
    return result;
}

void printThreadDelta(const std::map<int, ThreadUsage>& before, const std::map<int, ThreadUsage>& after,
                      double seconds)
{
    // A thread born during the run counts from zero; one that ended before the second snapshot is
    // not listed.
    for (const auto& [tid, usage] : after) {
        const auto old = before.find(tid);
        const long switches = usage.switches - (old != before.end() ? old->second.switches : 0);
        const long ticks = usage.ticks - (old != before.end() ? old->second.ticks : 0);
        // Hides threads that switched less than once a second: over 20 s, 19 switches are skipped
        // and 20 are printed.
        if (static_cast<double>(switches) < seconds) continue;
        std::printf("      thread %-16s %7.1f wake-ups/s %6.3f s CPU per minute\n", usage.name.c_str(),
                    static_cast<double>(switches) / seconds,
                    static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) * 60 / seconds);
    }
}

// Takes the values by copy because it sorts them, and needs at least one. Seven values pick index
// 3, three pick index 1; an even count would pick the upper of the middle two.
void median(const char* what, std::vector<double> values, const char* unit)
{
    std::sort(values.begin(), values.end());
    std::printf("  %-44s median %8.2f %s  (min %.2f, max %.2f, n=%zu)\n", what, values[values.size() / 2],
                unit, values.front(), values.back(), values.size());
}

// A step that fails after the server has started returns from here and skips the remaining
// measurements of this server; main still goes on to the next kind.
void measure(ServerKind kind, int cpuSeconds)
{
    auto started = SoundServer::start(kind);
    if (!started) {
        std::printf("%s: cannot start: %s\n", nameOf(kind).c_str(), started.error().description.c_str());
        return;
    }
    auto& server = **started;
    server.applyToThisProcess();
    std::printf("%s\n", nameOf(kind).c_str());

    std::vector<double> firstBuffer, stopMs, tailMs;
    for (int round = 0; round < 7; ++round) {
        Session session;
        if (!session.start()) return;
        firstBuffer.push_back(session.toFirstBufferMs);
        const Samples played = makeTestSignal(100 + static_cast<std::uint64_t>(round), testRate / 4);
        const SignalIndex index(played);
        auto player = Player::start(server, played);
        if (!player || (*player)->waitForEnd(10s)) return;
        // Stops as soon as the player has ended, with no wait for audio still on its way, since
        // that is the loss being measured.
        stopMs.push_back(session.stop());
        const Alignment alignment = index.align(session.collector->copy());
        // Counts the played frames after the last one found in the recording: 12000 played with
        // playedEnd at 11520 leaves 480 lost.
        tailMs.push_back(millisecondsOf(index.frames() - alignment.playedEnd));
    }
    median("getShareableContent to first buffer", firstBuffer, "ms");
    median("stopCapture to completion", stopMs, "ms");
    median("tail lost at stop", tailMs, "ms");

    {
        Session session;
        // Set before start(), while no callback can run yet. Without stored samples, the growing
        // vector adds nothing to the CPU figures.
        session.collector->keep = false;
        if (!session.start()) return;
        // Taken after start(), so connecting and the first buffer stay out of the figures.
        const Usage before = selfUsage();
        const auto threadsBefore = threadUsage();
        const auto began = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(cpuSeconds));
        const Usage after = selfUsage();
        const auto threadsAfter = threadUsage();
        const double seconds = msSince(began) / 1000;
        const double frames = static_cast<double>(session.collector->framesNow());
        session.stop();
        // Scaled by the measured time, not the requested one: 0.05 s of CPU in 20 s prints as 0.15
        // s per minute.
        std::printf("  %-44s %8.3f s CPU per minute, %7.1f wake-ups/s (%.0f frames)\n", "tambrel capture",
                    (after.cpuSeconds - before.cpuSeconds) * 60 / seconds,
                    (after.switches - before.switches) / seconds, frames);
        printThreadDelta(threadsBefore, threadsAfter, seconds);
    }
    {
        // parecord with its defaults, on the same monitor, writing nowhere.
        const std::string monitor = server.mainSinkName() + ".monitor";
        // Timed from before the fork, because the child's usage also covers its whole life,
        // start-up included.
        const auto began = Clock::now();
        // Text still buffered at the fork would exist in both processes and could be printed
        // twice.
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            std::freopen("/dev/null", "w", stdout);
            execlp("parecord", "parecord", "--raw", "-d", monitor.c_str(), static_cast<char*>(nullptr));
            // Reached only if the exec fails; _exit skips the exit handlers and buffers inherited
            // from the parent.
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::seconds(cpuSeconds));
        kill(child, SIGTERM);
        int status = 0;
        rusage r{};
        // wait4 reaps the child and returns the usage of that process alone, so no earlier reading
        // has to be subtracted.
        wait4(child, &status, 0, &r);
        const double seconds = msSince(began) / 1000;
        const Usage usage = usageOf(r);
        std::printf("  %-44s %8.3f s CPU per minute, %7.1f wake-ups/s\n", "parecord (defaults)",
                    usage.cpuSeconds * 60 / seconds, usage.switches / seconds);
    }

    std::vector<double> gaps;
    for (int round = 0; round < 3; ++round) {
        const std::string other = "headphones" + std::to_string(round);
        if (server.addSink(other)) return;
        Session session;
        if (!session.start()) return;
        const Samples played = makeTestSignal(200 + static_cast<std::uint64_t>(round), testRate * 3 / 2);
        const SignalIndex index(played);
        auto player = Player::start(server, played);
        if (!player) return;
        // Lets half a second more be recorded, so that the switch falls inside the 1.5 s signal.
        session.collector->waitForFrames(session.collector->framesNow() + testRate / 2);
        if (server.setDefaultSink(other)) return;
        if ((*player)->waitForEnd(10s)) return;
        // A further fifth of a second lets audio in flight arrive, so that the tail lost at a stop
        // is not mistaken for a switch loss.
        session.collector->waitForFrames(session.collector->framesNow() + testRate / 5);
        session.stop();
        const Alignment a = index.align(session.collector->copy());
        // Repeated and damaged audio counts as well as missing audio, so filling a gap with wrong
        // frames does not lower the result.
        gaps.push_back(millisecondsOf(a.droppedFrames + a.insertedFrames + a.mismatchedFrames));
        // The next round must again start on the main sink and switch away from it.
        if (server.setDefaultSink(server.mainSinkName())) return;
    }
    median("audio lost across a default switch", gaps, "ms");
}

} // namespace
} // namespace tambrel::testing

int main(int argc, char** argv)
{
    // Text that is not a number reads as 0 and is raised to 1, which keeps the run length above
    // zero.
    const int cpuSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    for (auto kind : {tambrel::testing::ServerKind::pulseaudio, tambrel::testing::ServerKind::pipewire})
        tambrel::testing::measure(kind, cpuSeconds);
    return 0;
}
