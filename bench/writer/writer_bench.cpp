// How the CAF writer spends time and memory: float input converted and
// written against real time, on one core, with and without its syncs; what
// one sync costs; the writer thread at the capture's pace; how the file
// grows; the caller's cost of one 10 ms
// append (and what it allocates); resident memory across a 10-minute
// recording.
//
// Files go to $TAMBREL_BENCH_DIR, or the system's temporary folder.
#include "platform/caf/caf_writer_factory.h"
#include "platform/caf/caf_writer_options.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <new>
#include <sched.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Counts heap allocations so the steady-state append can be shown to make none.
std::atomic<std::uint64_t> allocations{0};

} // namespace

void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace tambrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t rate = 48000;
constexpr std::int64_t bufferFrames = 480; // 10 ms

// The folder for a benchmark's file: `base`, or $TAMBREL_BENCH_DIR, or the
// system's temporary folder.
fs::path benchFolder(const std::string& base = {})
{
    const char* chosen = std::getenv("TAMBREL_BENCH_DIR");
    const fs::path root = !base.empty() ? fs::path(base)
                          : chosen      ? fs::path(chosen)
                                        : fs::temp_directory_path();
    fs::path folder = root / "tambrel-writer-bench";
    fs::create_directories(folder);
    return folder;
}

// 10 ms of a stereo tone as float, the capture's usual delivery.
std::vector<float> toneBuffer()
{
    std::vector<float> samples(bufferFrames * 2);
    for (std::int64_t i = 0; i < bufferFrames; ++i) {
        const float v = 0.8f * float(std::sin(2 * 3.14159265358979 * 440.0 * double(i) / double(rate)));
        samples[std::size_t(2 * i)] = v;
        samples[std::size_t(2 * i + 1)] = -v;
    }
    return samples;
}

AudioOutputSettings sessionSettings()
{
    return AudioOutputSettings{audioFormatLinearPCM, 48000, 2, 16, false, false, false};
}

struct Recording {
    explicit Recording(const std::string& name, const std::string& base = {}, CafWriterOptions options = {})
        : path((benchFolder(base) / name).string())
    {
        fs::remove(path);
        auto factory = makeCafWriterFactory(std::move(options));
        writer = factory->makeAssetWriter(URL::fileURLWithPath(path), FileType::coreAudioFormat).value();
        input = factory->makeAssetWriterInput(MediaType::audio, sessionSettings());
        input->setExpectsMediaDataInRealTime(true);
        writer->addInput(input);
        if (!writer->startWriting()) std::abort();
        writer->startSessionAtSourceTime(makeTime(0, rate));
        buffer.format = AudioStreamDescription{double(rate), 2, SampleFormat::float32, true};
        buffer.frameCount = bufferFrames;
        buffer.data = std::as_bytes(std::span(samples));
    }
    ~Recording()
    {
        input.reset();
        writer.reset();
        fs::remove(path);
    }

    // Appends the next 10 ms, waiting (by yielding) while the queue is full.
    void appendNext()
    {
        while (!input->isReadyForMoreMediaData())
            std::this_thread::yield();
        appendNow();
    }
    bool appendNow()
    {
        buffer.presentationTimeStamp = makeTime(frames, rate);
        frames += bufferFrames;
        return input->appendSampleBuffer(buffer);
    }
    void finish()
    {
        std::atomic<bool> done{false};
        writer->finishWriting([&] { done.store(true); });
        while (!done.load())
            std::this_thread::yield();
    }

    std::string path;
    std::vector<float> samples = toneBuffer();
    SampleBuffer buffer;
    std::shared_ptr<AssetWriter> writer;
    std::shared_ptr<AssetWriterInput> input;
    std::int64_t frames = 0;
};

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Restricts this thread, and the writer thread it will start, to one core.
class OneCore {
public:
    OneCore()
    {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OneCore() { sched_setaffinity(0, sizeof saved_, &saved_); }

private:
    cpu_set_t saved_{};
};

// How the writer makes the file durable while recording.
enum class SyncPolicy {
    product,    // the default: each write synced before the header claims it
    finishOnly, // only the final fsync
};

// One minute of float audio converted and written, file synced and closed,
// with the caller and the writer thread sharing one core. On a memory file
// system this is the writer's own cost; on disk the syncs add the disk's
// time to make the file durable. The product's policy syncs each write (up
// to 64 records), so a minute written as fast as it goes carries one sync
// per such write; at real time it is one per period (BM_WriterThreadPaced).
void BM_FloatThroughputOneCore(benchmark::State& state, const std::string& base, SyncPolicy policy)
{
    constexpr double seconds = 60;
    if (!base.empty() && !fs::is_directory(base)) {
        state.SkipWithError((base + " is not available").c_str());
        return;
    }
    CafWriterOptions options;
    if (policy == SyncPolicy::finishOnly) options.syncEachWrite = false;
    OneCore pinned;
    double audio = 0, wall = 0, cpu = 0;
    for (auto _ : state) {
        Recording rec("throughput.caf", base, options);
        const auto start = Clock::now();
        const double cpuStart = processCpuSeconds();
        while (rec.frames < std::int64_t(seconds * rate))
            rec.appendNext();
        rec.finish();
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        audio += seconds;
        wall += elapsed;
        cpu += processCpuSeconds() - cpuStart;
    }
    state.counters["x_realtime"] = audio / wall;
    state.counters["x_realtime_cpu"] = audio / cpu;
    state.SetBytesProcessed(std::int64_t(audio * rate * 2 * sizeof(float)));
}
BENCHMARK_CAPTURE(BM_FloatThroughputOneCore, memoryFileSystem, std::string("/dev/shm"), SyncPolicy::product)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_FloatThroughputOneCore, memoryFileSystemFinishSyncOnly, std::string("/dev/shm"),
                  SyncPolicy::finishOnly)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_FloatThroughputOneCore, benchFolder, std::string(), SyncPolicy::product)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_FloatThroughputOneCore, benchFolderFinishSyncOnly, std::string(), SyncPolicy::finishOnly)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// What one periodic sync costs the writer thread at real time: a second of
// audio written to the page cache, then the fdatasync that makes it durable.
void BM_OneSecondSync(benchmark::State& state)
{
    const fs::path path = benchFolder() / "sync.caf";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        state.SkipWithError("cannot create the file");
        return;
    }
    const std::vector<char> second(std::size_t(rate) * 4, 'x');
    off_t at = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (::pwrite(fd, second.data(), second.size(), at) != ssize_t(second.size())) std::abort();
        at += off_t(second.size());
        state.ResumeTiming();
        if (::fdatasync(fd) != 0) std::abort();
    }
    ::close(fd);
    fs::remove(path);
}
BENCHMARK(BM_OneSecondSync)->Unit(benchmark::kMillisecond)->Iterations(60);

// The writer thread's own use of the machine: CPU from its schedstat, and
// how often it went to sleep and was woken (its voluntary context switches).
struct ThreadUse {
    double cpuMs = 0;
    double wakeUps = 0;
};

ThreadUse writerThreadUse()
{
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "tambrel.writer") continue;
        ThreadUse use;
        std::ifstream schedstat(task.path() / "schedstat");
        double ns = 0;
        schedstat >> ns;
        use.cpuMs = ns * 1e-6;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                use.wakeUps = std::atof(line.c_str() + std::strlen("voluntary_ctxt_switches:"));
        return use;
    }
    return {};
}

// Audio delivered as the capture does, one buffer every `deliveryMs` of
// audio, at `speed` times real time, for `seconds` of audio; the writer
// thread's CPU and wake-ups per recorded minute. The finish is left out:
// it is the same once per file whatever the cadence. `sync`: the product
// syncs each write before the header claims it; without, the syncs' own
// cost shows.
void BM_WriterThreadPaced(benchmark::State& state, const std::string& base, int periodMs, int deliveryMs,
                          int speed, bool sync)
{
    const double seconds = 20.0 * speed; // 20 s of wall time
    if (!base.empty() && !fs::is_directory(base)) {
        state.SkipWithError((base + " is not available").c_str());
        return;
    }
    CafWriterOptions options;
    options.flushInterval = std::chrono::milliseconds(periodMs);
    options.syncEachWrite = sync;
    for (auto _ : state) {
        Recording rec("paced.caf", base, options);
        std::vector<float> samples(std::size_t(rate * deliveryMs / 1000) * 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = rec.samples[i % rec.samples.size()];
        rec.buffer.frameCount = rate * deliveryMs / 1000;
        rec.buffer.data = std::as_bytes(std::span(samples));
        // The first delivery starts the writer thread.
        rec.buffer.presentationTimeStamp = makeTime(0, rate);
        rec.input->appendSampleBuffer(rec.buffer);
        rec.frames = rec.buffer.frameCount;
        const ThreadUse before = writerThreadUse();
        const auto start = Clock::now();
        const auto pace = std::chrono::microseconds(deliveryMs * 1000 / speed);
        auto next = start;
        // A refusal means the writer's queue filled: the disk (or the
        // writer) held it up for longer than the queue lasts.
        int refused = 0;
        while (rec.frames < std::int64_t(seconds * rate)) {
            next += pace;
            std::this_thread::sleep_until(next);
            rec.buffer.presentationTimeStamp = makeTime(rec.frames, rate);
            if (!rec.input->appendSampleBuffer(rec.buffer)) ++refused;
            rec.frames += rec.buffer.frameCount;
        }
        state.counters["refused_appends"] = refused;
        const ThreadUse after = writerThreadUse();
        const double minutes = double(rec.frames - rec.buffer.frameCount) / double(rate) / 60;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["writer_cpu_ms_per_min"] = (after.cpuMs - before.cpuMs) / minutes;
        state.counters["writer_wakeups_per_min"] = (after.wakeUps - before.wakeUps) / minutes;
        state.counters["writer_wakeups_per_s"] = (after.wakeUps - before.wakeUps) / (minutes * 60 / speed);
        rec.finish();
    }
}
#define TAMBREL_PACED(name, base, period, delivery, speed, sync)                                             \
    BENCHMARK_CAPTURE(BM_WriterThreadPaced, name, std::string(base), period, delivery, speed, sync)          \
        ->UseManualTime()                                                                                    \
        ->Iterations(1)                                                                                      \
        ->Unit(benchmark::kMillisecond)
TAMBREL_PACED(period50_delivery80_realTime, "", 50, 80, 1, true);
TAMBREL_PACED(period250_delivery10_realTime, "", 250, 10, 1, true);
TAMBREL_PACED(period250_delivery80_realTime, "", 250, 80, 1, true);
TAMBREL_PACED(period250_delivery80_realTime_noSync, "", 250, 80, 1, false);
TAMBREL_PACED(period250_delivery250_realTime, "", 250, 250, 1, true);
TAMBREL_PACED(period250_delivery80_realTime_memory, "/dev/shm", 250, 80, 1, true);
TAMBREL_PACED(period250_delivery80_times4, "", 250, 80, 4, true);
TAMBREL_PACED(period250_delivery80_times4_memory, "/dev/shm", 250, 80, 4, true);

// How the file grows, measured on the writer's own pattern of calls without
// the writer: every 250 ms of audio one write of the samples at the end, the
// fdatasync that makes them durable (every `syncPeriods` periods: 1 now, 4
// for the once-a-second sync of before), then one write of the 68-byte
// header. The space ahead of the data is either left to each write to
// extend, or reserved with fallocate in steps of `stepMiB`, keeping the
// file's length (KEEP_SIZE) or not.
enum class Growth { plainExtension, fallocateKeepSize, fallocateExtend };

void BM_FileGrowth(benchmark::State& state, const std::string& base, Growth growth, int stepMiB,
                   int syncPeriods)
{
    constexpr std::int64_t minutes = 10;
    constexpr std::size_t periodBytes = std::size_t(rate) * 4 / 4; // 250 ms
    constexpr off_t headerBytes = 68;
    if (!base.empty() && !fs::is_directory(base)) {
        state.SkipWithError((base + " is not available").c_str());
        return;
    }
    const fs::path path = benchFolder(base) / "growth.caf";
    const std::vector<char> samples(periodBytes, 'x');
    const std::vector<char> header(std::size_t(headerBytes), 'h');
    const off_t step = off_t(stepMiB) * 1024 * 1024;
    double cpu = 0, wall = 0, audioMinutes = 0;
    for (auto _ : state) {
        fs::remove(path);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) std::abort();
        if (::pwrite(fd, header.data(), header.size(), 0) != headerBytes) std::abort();
        off_t end = headerBytes, reserved = headerBytes;
        const auto start = Clock::now();
        const double cpuStart = processCpuSeconds();
        for (std::int64_t period = 0; period < minutes * 60 * 4; ++period) {
            if (growth != Growth::plainExtension && end + off_t(periodBytes) > reserved) {
                const int mode = growth == Growth::fallocateKeepSize ? FALLOC_FL_KEEP_SIZE : 0;
                if (::fallocate(fd, mode, reserved, step) != 0) std::abort();
                reserved += step;
            }
            if (::pwrite(fd, samples.data(), samples.size(), end) != ssize_t(samples.size())) std::abort();
            end += off_t(samples.size());
            if (period % syncPeriods == syncPeriods - 1 && ::fdatasync(fd) != 0) std::abort();
            if (::pwrite(fd, header.data(), header.size(), 0) != headerBytes) std::abort();
        }
        if (::ftruncate(fd, end) != 0 || ::fsync(fd) != 0) std::abort();
        cpu += processCpuSeconds() - cpuStart;
        wall += std::chrono::duration<double>(Clock::now() - start).count();
        audioMinutes += double(minutes);
        struct stat st {};
        ::fstat(fd, &st);
        state.counters["blocks_after_finish_kib"] = double(st.st_blocks) / 2;
        ::close(fd);
    }
    fs::remove(path);
    state.counters["cpu_ms_per_min"] = cpu * 1000 / audioMinutes;
    state.counters["wall_ms_per_min"] = wall * 1000 / audioMinutes;
}
#define TAMBREL_GROWTH(name, base, growth, step, syncPeriods)                                                \
    BENCHMARK_CAPTURE(BM_FileGrowth, name, std::string(base), growth, step, syncPeriods)                     \
        ->Unit(benchmark::kMillisecond)                                                                      \
        ->Iterations(3)
TAMBREL_GROWTH(disk_plainExtension, "", Growth::plainExtension, 0, 1);
TAMBREL_GROWTH(disk_plainExtension_syncOncePerSecond, "", Growth::plainExtension, 0, 4);
TAMBREL_GROWTH(disk_fallocateKeepSize_1MiB, "", Growth::fallocateKeepSize, 1, 1);
TAMBREL_GROWTH(disk_fallocateKeepSize_16MiB, "", Growth::fallocateKeepSize, 16, 1);
TAMBREL_GROWTH(disk_fallocateExtend_1MiB, "", Growth::fallocateExtend, 1, 1);
TAMBREL_GROWTH(disk_fallocateExtend_16MiB, "", Growth::fallocateExtend, 16, 1);
TAMBREL_GROWTH(memory_plainExtension, "/dev/shm", Growth::plainExtension, 0, 1);
TAMBREL_GROWTH(memory_fallocateKeepSize_16MiB, "/dev/shm", Growth::fallocateKeepSize, 16, 1);

// The caller's side of one 10 ms float append, the writer thread running.
void BM_Append10ms(benchmark::State& state)
{
    Recording rec("append.caf");
    for (int i = 0; i < 200; ++i)
        rec.appendNext(); // past the first-use allocations
    std::vector<double> costs;
    costs.reserve(1 << 22);
    std::uint64_t allocated = 0;
    std::int64_t appends = 0;
    for (auto _ : state) {
        while (!rec.input->isReadyForMoreMediaData())
            std::this_thread::yield();
        const std::uint64_t before = allocations.load(std::memory_order_relaxed);
        const auto start = Clock::now();
        const bool taken = rec.appendNow();
        const auto cost = Clock::now() - start;
        allocated += allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(taken);
        const double ns = std::chrono::duration<double, std::nano>(cost).count();
        state.SetIterationTime(ns * 1e-9);
        if (costs.size() < costs.capacity()) costs.push_back(ns);
        ++appends;
    }
    rec.finish();
    std::sort(costs.begin(), costs.end());
    auto at = [&](double q) {
        return costs[std::min(costs.size() - 1, std::size_t(q * double(costs.size())))];
    };
    state.counters["median_ns"] = at(0.5);
    state.counters["p99_ns"] = at(0.99);
    state.counters["max_ns"] = costs.back();
    state.counters["allocs_per_append"] = double(allocated) / double(appends);
}
BENCHMARK(BM_Append10ms)->UseManualTime()->Unit(benchmark::kNanosecond)->MinTime(1.0);

long statusKiB(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// Ten minutes of 10 ms buffers, as fast as the writer takes them: resident
// memory after the first minute against its peak over the other nine.
void BM_TenMinuteRecordingMemory(benchmark::State& state)
{
    for (auto _ : state) {
        Recording rec("ten-minutes.caf");
        long afterFirstMinute = 0, peakLater = 0;
        for (std::int64_t minute = 0; minute < 10; ++minute) {
            for (std::int64_t tenth = 0; tenth < 10; ++tenth) {
                while (rec.frames < (minute * 10 + tenth + 1) * rate * 6)
                    rec.appendNext();
                const long rss = statusKiB("VmRSS:");
                if (minute == 0)
                    afterFirstMinute = std::max(afterFirstMinute, rss);
                else
                    peakLater = std::max(peakLater, rss);
            }
        }
        rec.finish();
        state.counters["rss_first_minute_kib"] = double(afterFirstMinute);
        state.counters["rss_peak_minutes_2_to_10_kib"] = double(peakLater);
        state.counters["rss_growth_kib"] = double(peakLater - afterFirstMinute);
        state.counters["file_mib"] = double(fs::file_size(rec.path)) / (1024.0 * 1024.0);
    }
}
BENCHMARK(BM_TenMinuteRecordingMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tambrel

BENCHMARK_MAIN();
