#include "platform/caf/caf_writer_core.h"

#include "platform/process_control.h"

#include "platform/caf/sample_conversion.h"
#include "platform/caf/timeline.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>

namespace tambrel::caf {

namespace {

// Records stay small so that one is never a large part of the ring.
constexpr std::int64_t recordFrameLimit = 4096;
// Readiness keeps room for a buffer of at least this length before any has
// been seen.
constexpr std::int64_t assumedBufferMilliseconds = 100;

// Counts an append as under way for as long as it lives.
class InFlight {
public:
    explicit InFlight(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
    ~InFlight() { count_.fetch_sub(1, std::memory_order_release); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    std::atomic<int>& count_;
};

std::string rateText(double rate)
{
    if (rate == std::floor(rate) && std::fabs(rate) < 1e12) return std::to_string(std::int64_t(rate));
    return std::to_string(rate);
}

std::string channelsText(std::uint64_t n)
{
    return std::to_string(n) + (n == 1 ? " channel" : " channels");
}

} // namespace

WriterCore::WriterCore(std::string path, CafWriterOptions options)
    : path_(std::move(path)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : steadyDelayClock())
{
}

WriterCore::~WriterCore()
{
    // The thread holds a reference to us, so by now it has ended or was
    // never started.
    if (thread_.joinable()) thread_.detach();
}

bool WriterCore::acceptsFormat() const
{
    return !format_ && phase_.load() == Phase::idle;
}

void WriterCore::setFormat(const PcmFormat& format)
{
    format_ = format;
}

Error WriterCore::refuse(std::string why)
{
    std::lock_guard lock(errorMutex_);
    refusal_ = Error{platformErrorDomain, 0, std::move(why)};
    return *refusal_;
}

Error WriterCore::fail(Error error)
{
    Error first;
    {
        std::lock_guard lock(errorMutex_);
        if (!failure_) failure_ = std::move(error);
        first = *failure_;
    }
    failed_.store(true, std::memory_order_release);
    return first;
}

std::optional<Error> WriterCore::error() const
{
    std::lock_guard lock(errorMutex_);
    return failure_ ? failure_ : refusal_;
}

Status WriterCore::startWriting()
{
    if (phase_.load() != Phase::idle)
        return refuse("startWriting was called on a writer that has already started or finished");
    if (!format_)
        return fail(
            Error{platformErrorDomain, 0, "cannot start writing " + path_ + ": no audio input was added"});
    const std::int64_t rate = format_->sampleRate;
    const std::size_t frameBytes = format_->bytesPerFrame();
    maxRecordFrames_ = recordFrameLimit;
    jitterTolerance_ = std::max<std::int64_t>(1, rate / 1000);
    const std::int64_t queueFrames = rate * options_.queueDuration.count() / 1000;
    // Record headers add under 1 % at 10 ms buffers; the margin covers them
    // and the room a wrap can waste.
    const std::size_t capacity = std::size_t(queueFrames) * frameBytes * 21 / 20 +
                                 2 * RecordRing::recordBytes(std::size_t(maxRecordFrames_) * frameBytes);
    Result<std::unique_ptr<RecordRing>> ring = RecordRing::create(capacity);
    if (!ring) return fail(ring.error());
    ring_ = std::move(ring.value());

    Result<CafFile> created = CafFile::create(path_, *format_, options_.dataSync);
    if (!created) return fail(created.error());
    file_.emplace(std::move(created.value()));
    lastSizeUpdate_ = clock_.now();
    phase_.store(Phase::writing);

    std::lock_guard lock(controlMutex_);
    if (Status failed = startThreadLocked()) {
        file_->abandon();
        phase_.store(Phase::closed);
        return failed;
    }
    return std::nullopt;
}

Status WriterCore::startThreadLocked()
{
    if (thread_.joinable() || stopRequested_) return std::nullopt;
    auto started = startThreadWithSignalsBlocked([self = shared_from_this()] {
        // Its own name, not the one inherited from the queue that started it.
        ::pthread_setname_np(::pthread_self(), "tambrel.writer");
        self->run();
    });
    if (!started)
        return fail(Error{platformErrorDomain, started.error().code,
                          "cannot start the writer thread: " + started.error().description});
    thread_ = std::move(*started);
    return std::nullopt;
}

void WriterCore::startSession(CMTime startTime)
{
    if (!sessionStart_) sessionStart_ = startTime;
}

std::size_t WriterCore::bytesToQueue(std::int64_t frames, bool withSilence) const
{
    const std::size_t frameBytes = format_->bytesPerFrame();
    const std::int64_t full = frames / maxRecordFrames_;
    const std::int64_t rest = frames % maxRecordFrames_;
    std::size_t bytes =
        std::size_t(full) * RecordRing::recordBytes(std::size_t(maxRecordFrames_) * frameBytes);
    if (rest > 0) bytes += RecordRing::recordBytes(std::size_t(rest) * frameBytes);
    if (withSilence) bytes += RecordRing::recordBytes(0);
    // What a wrap at the end of the ring can waste.
    return bytes + RecordRing::recordBytes(std::size_t(maxRecordFrames_) * frameBytes);
}

bool WriterCore::readyForMore() const
{
    if (!ring_ || phase_.load(std::memory_order_relaxed) == Phase::idle) return false;
    // A failure not yet reported lets the next buffer through to be refused
    // with it; after that, nothing is taken until the disk takes writes again.
    if (unreported_.load(std::memory_order_relaxed)) return true;
    if (failing_.load(std::memory_order_relaxed)) return false;
    const std::int64_t assumed = std::int64_t(format_->sampleRate) * assumedBufferMilliseconds / 1000;
    // One outsized buffer must not make the input look full for ever: such a
    // buffer is taken when it fits and refused, with the reason, when not.
    const std::size_t wanted = bytesToQueue(std::max(largestBufferFrames_, assumed), true);
    return ring_->freeBytes() >= std::min(wanted, ring_->capacity() / 2);
}

std::int64_t WriterCore::timelineFrame(const SampleBuffer& buffer) const
{
    const CMTime& at = buffer.presentationTimeStamp;
    // Without two valid times there is no timeline: follow on directly.
    if (!at.isValid() || !sessionStart_->isValid()) return nextFrame_;
    const std::int32_t rate = std::int32_t(format_->sampleRate);
    return at.convertScale(rate) - sessionStart_->convertScale(rate);
}

Status WriterCore::checkBuffer(const SampleBuffer& buffer) const
{
    const AudioStreamDescription& f = buffer.format;
    auto refused = [](std::string why) { return Error{platformErrorDomain, 0, std::move(why)}; };
    if (!buffer.dataReady) return refused("the buffer's data is not ready");
    if (f.sampleRate != double(format_->sampleRate))
        return refused("the buffer's sample rate is " + rateText(f.sampleRate) + " Hz, the output's " +
                       std::to_string(format_->sampleRate) + " Hz");
    if (f.channelCount != format_->channelCount)
        return refused("the buffer has " + channelsText(f.channelCount) + ", the output " +
                       channelsText(format_->channelCount));
    if (buffer.frameCount < 0) return refused("the buffer has a negative frame count");
    const std::uint64_t expected = std::uint64_t(buffer.frameCount) * f.channelCount * f.bytesPerSample();
    if (buffer.data.size() < expected)
        return refused("the buffer holds " + std::to_string(buffer.data.size()) + " bytes, " +
                       std::to_string(buffer.frameCount) + " frames need " + std::to_string(expected));
    return std::nullopt;
}

Status WriterCore::append(const SampleBuffer& buffer, bool inputFinished)
{
    // Counted before the phase is read: finishing closes the phase first and
    // then waits for this count to drop, so a buffer is either refused here
    // or reaches the ring before the final drain.
    InFlight inFlight(appendsInFlight_);
    if (unreported_.load(std::memory_order_acquire) &&
        unreported_.exchange(false, std::memory_order_acq_rel)) {
        std::lock_guard lock(errorMutex_);
        refusal_ = failure_ ? failure_ : episode_;
        return refusal_;
    }
    if (failed_.load(std::memory_order_acquire)) return error();
    if (inputFinished) return refuse("the audio input was marked as finished");
    const Phase phase = phase_.load();
    if (phase != Phase::writing)
        return refuse(phase == Phase::idle ? "writing has not started" : "the writer is finishing");
    if (!sessionStart_) return refuse("the session's start time has not been set");
    if (Status bad = checkBuffer(buffer)) return refuse(bad->description);

    const Placement place =
        placeBuffer(nextFrame_, timelineFrame(buffer), buffer.frameCount, jitterTolerance_);
    largestBufferFrames_ = std::max(largestBufferFrames_, buffer.frameCount);
    lastBufferFrames_ = buffer.frameCount;
    if (place.frames == 0) return std::nullopt;
    if (ring_->freeBytes() < bytesToQueue(place.frames, place.silenceFrames > 0))
        return refuse("the writer's queue is full: the disk is not keeping up");

    if (place.silenceFrames > 0) {
        ring_->reserve(RecordRing::Kind::silence, place.silenceFrames, 0);
        ring_->commit();
        nextFrame_ += place.silenceFrames;
    }
    const std::size_t frameBytes = format_->bytesPerFrame();
    for (std::int64_t done = 0; done < place.frames;) {
        const std::int64_t n = std::min(place.frames - done, maxRecordFrames_);
        const std::span<std::byte> payload =
            ring_->reserve(RecordRing::Kind::audio, n, std::size_t(n) * frameBytes);
        convertToInt16(buffer.data, buffer.format, buffer.frameCount, place.skipFrames + done, n,
                       reinterpret_cast<std::int16_t*>(payload.data()));
        ring_->commit();
        nextFrame_ += n;
        done += n;
    }
    kickWriter();
    return std::nullopt;
}

void WriterCore::finishWriting(std::function<void()> completion)
{
    // Refuses appends from here on; the writer thread waits for any append
    // still under way before its last drain.
    if (phase_.load() != Phase::closed) phase_.store(Phase::closed);
    std::unique_lock lock(controlMutex_);
    completions_.push_back(std::move(completion));
    finishRequested_ = true;
    if (startThreadLocked() || !thread_.joinable()) {
        // No thread can run it (none could be started, or the writer is being
        // torn down): complete here rather than never.
        auto pending = std::move(completions_);
        completions_.clear();
        fileFinished_ = true;
        lock.unlock();
        for (auto& c : pending)
            if (c) c();
        return;
    }
    wake_.notify_one();
}

void WriterCore::shutdown()
{
    phase_.store(Phase::closed);
    std::thread thread;
    {
        std::lock_guard lock(controlMutex_);
        stopRequested_ = true;
        thread = std::move(thread_);
    }
    wake_.notify_one();
    if (!thread.joinable()) return;
    // The last reference can go inside a completion on the writer thread.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

bool WriterCore::controlPendingLocked() const
{
    return stopRequested_ || (finishRequested_ && !fileFinished_) || (fileFinished_ && !completions_.empty());
}

void WriterCore::run()
{
    std::unique_lock lock(controlMutex_);
    for (;;) {
        if (finishRequested_ && !fileFinished_) {
            lock.unlock();
            finishFile();
            lock.lock();
            fileFinished_ = true;
        }
        if (fileFinished_ && !completions_.empty()) {
            auto pending = std::move(completions_);
            completions_.clear();
            lock.unlock();
            for (auto& c : pending)
                if (c) c();
            lock.lock();
            continue;
        }
        if (stopRequested_) break;
        lock.unlock();
        const bool busy = drainOnce();
        lock.lock();
        if (busy || controlPendingLocked()) continue;
        if (fileFinished_) {
            // Nothing more can arrive but requests.
            wake_.wait(lock, [&] { return controlPendingLocked(); });
            continue;
        }
        // Audio flowing at its own pace is written once a period, woken by
        // the delivery that would otherwise wait past it (or a backlog); with
        // nothing queued only a delivery or a request wakes the thread.
        // A kick counts only for the period it saw: one that read an earlier
        // period's end came from a delivery the drain since has written.
        auto woken = [&] {
            return kickedFor_.load(std::memory_order_relaxed) == flushBy_.load(std::memory_order_relaxed) ||
                   controlPendingLocked();
        };
        const DelayClock::TimePoint at = nextWakeUp();
        while (!woken() && clock_.now() < at) {
            if (at == DelayClock::TimePoint::max())
                wake_.wait(lock);
            else
                wake_.wait_for(lock, clock_.realWaitUntil(at));
        }
    }
    const bool finished = fileFinished_;
    lock.unlock();
    if (!finished) abandonFile();
}

DelayClock::TimePoint WriterCore::nextWakeUp() const
{
    // Until the period's end audio may be queued that no delivery will come
    // to wake the thread for; after it, every delivery wakes it.
    const DelayClock::TimePoint flushBy{DelayClock::Duration(flushBy_.load(std::memory_order_relaxed))};
    DelayClock::TimePoint at = flushBy > clock_.now() ? flushBy : DelayClock::TimePoint::max();
    if (failing_.load(std::memory_order_relaxed)) at = std::min(at, nextRetry_);
    return at;
}

void WriterCore::kickWriter()
{
    // The writer is woken by the delivery after which the next one would
    // come past the period's end: about once a period whatever the buffer
    // length, and at once for the first delivery after a quiet time. A
    // backlog (a quarter of the queue) wakes it too. The period's end is
    // read after the push, as a read-modify-write: see drainOnce.
    const auto flushBy = flushBy_.fetch_add(0, std::memory_order_acq_rel);
    const auto nextDelivery =
        clock_.now() + std::chrono::duration_cast<DelayClock::Duration>(std::chrono::nanoseconds(
                           lastBufferFrames_ * 1'000'000'000 / std::int64_t(format_->sampleRate)));
    const bool due = nextDelivery.time_since_epoch().count() > flushBy;
    const bool backlog = ring_->capacity() - ring_->freeBytes() >= ring_->capacity() / 4;
    if ((due || backlog) && kickedFor_.load(std::memory_order_relaxed) != flushBy) {
        // Under the lock, so that the kick cannot fall between the writer's
        // look at it and its sleep; a few times a second at most.
        {
            std::lock_guard lock(controlMutex_);
            kickedFor_.store(flushBy, std::memory_order_relaxed);
        }
        wake_.notify_one();
    }
}

bool WriterCore::drainOnce(bool lastAttempt)
{
    if (!ring_) return false;
    if (!file_ || !file_->isOpen() || failed_.load(std::memory_order_acquire)) {
        discardQueued();
        return false;
    }
    const DelayClock::TimePoint now = clock_.now();
    if (failing_.load(std::memory_order_relaxed) && !lastAttempt && now < nextRetry_) return false;
    // Audio queued after this drain is queued after `now`, so a period from
    // now keeps it within its period; set first, so that deliveries during
    // the write do not wake the thread again. Kicks so far are answered by
    // this drain.
    kickedFor_.store(std::numeric_limits<DelayClock::Duration::rep>::max(), std::memory_order_relaxed);
    const auto previous = flushBy_.exchange((now + options_.flushInterval).time_since_epoch().count(),
                                            std::memory_order_acq_rel);
    bool any = false;
    Status failed = writeQueued(any);
    if (!failed && !lastAttempt) failed = keepFileCurrent(any, now);
    if (!any && !failed && previous <= now.time_since_epoch().count()) {
        // Nothing came in a whole period: the next delivery is written as it
        // comes, and no timer runs meanwhile. A delivery queued during this
        // drain either reads this value and wakes the thread, or its read
        // came first and its audio is seen here (both are read-modify-writes
        // of flushBy_, so one of the two orders holds).
        flushBy_.exchange(previous, std::memory_order_acq_rel);
        if (ring_->hasUnread()) return true;
    }
    if (failed) {
        startEpisode(std::move(*failed));
        return false;
    }
    if (failing_.load(std::memory_order_relaxed)) endEpisode();
    // Busy only while records wait that this drain left: audio queued while
    // it wrote (a slow sync) waits for its period like any other.
    return any && !emptied_;
}

Status WriterCore::writeQueued(bool& any)
{
    std::array<iovec, 64> pieces;
    std::size_t count = 0;
    // Records are handed back to the ring only once they are in the file; a
    // failed write puts the ring and the file position back to that point,
    // so the retry writes the same samples at the same place.
    std::int64_t releasedAt = file_->position();
    auto flush = [&]() -> Status {
        if (count > 0) {
            if (options_.beforeAudioWrite) options_.beforeAudioWrite();
            if (Status failed = file_->appendAudio(std::span(pieces.data(), count))) return failed;
            count = 0;
        }
        ring_->release();
        releasedAt = file_->position();
        return std::nullopt;
    };

    Status failed;
    RecordRing::Record record;
    emptied_ = false;
    while (!failed && count < pieces.size()) {
        if (!ring_->read(record)) {
            emptied_ = true;
            break;
        }
        any = true;
        if (record.kind == RecordRing::Kind::audio) {
            pieces[count++] = {const_cast<std::byte*>(record.payload.data()), record.payload.size()};
            continue;
        }
        // A gap: the samples after it land further on and leave a hole.
        failed = flush();
        if (!failed) {
            file_->skip(record.frames * format_->bytesPerFrame());
            releasedAt = file_->position();
        }
    }
    if (!failed) failed = flush();
    if (failed) {
        ring_->rewind();
        file_->rewindTo(releasedAt);
    }
    return failed;
}

Status WriterCore::keepFileCurrent(bool any, DelayClock::TimePoint now)
{
    const bool retrying = failing_.load(std::memory_order_relaxed);
    if (!any && !retrying) return std::nullopt;
    // Samples first, then the size that covers them: a reader, or a copy
    // taken at any moment, sees only complete data.
    const std::int64_t claimed = file_->claimedBytes();
    Status result;
    if (options_.syncEachWrite) {
        // The size follows the syncs, so the header, whenever the kernel
        // writes it back, never claims audio the disk may not hold: one sync
        // per period at the capture's pace, and one per write of a backlog
        // (up to 64 records), so that a kill while it is written loses no
        // more than that write.
        if (file_->audioBytes() > file_->durableBytes()) {
            lastSizeUpdate_ = now;
            result = file_->sync();
        }
    } else if (emptied_ || retrying || now - lastSizeUpdate_ >= options_.flushInterval) {
        lastSizeUpdate_ = now;
        result = file_->updateHeader();
    }
    if (options_.afterSizeUpdate && file_->claimedBytes() != claimed)
        options_.afterSizeUpdate(now, file_->claimedBytes());
    return result;
}

void WriterCore::discardQueued()
{
    RecordRing::Record record;
    while (ring_->read(record)) {
    }
    ring_->release();
}

void WriterCore::startEpisode(Error error)
{
    const bool heals = error.domain == posixErrorDomain && canHeal(int(error.code));
    if (!heals) {
        // Nothing will take the queued audio: drop it, and every buffer
        // after it, silently once this is reported.
        fail(std::move(error));
        discardQueued();
        failing_.store(true, std::memory_order_relaxed);
        unreported_.store(true, std::memory_order_release);
        return;
    }
    nextRetry_ = clock_.now() + options_.retryInterval;
    if (failing_.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard lock(errorMutex_);
        episode_ = std::move(error);
    }
    failing_.store(true, std::memory_order_relaxed);
    unreported_.store(true, std::memory_order_release);
}

void WriterCore::endEpisode()
{
    failing_.store(false, std::memory_order_relaxed);
}

void WriterCore::finishFile()
{
    while (appendsInFlight_.load() != 0)
        std::this_thread::yield();
    // One more try of the disk, however recently it failed; what it does
    // not take is lost.
    while (drainOnce(true)) {
    }
    if (file_ && file_->isOpen()) {
        if (ring_) discardQueued();
        if (Status failed = file_->finish()) fail(std::move(*failed));
    }
}

void WriterCore::abandonFile()
{
    while (appendsInFlight_.load() != 0)
        std::this_thread::yield();
    while (drainOnce(true)) {
    }
    if (file_ && file_->isOpen()) file_->abandon();
}

} // namespace tambrel::caf
