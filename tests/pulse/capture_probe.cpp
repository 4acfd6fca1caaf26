/*
 * Records what a stream delivers from its queues' threads and lets a test thread wait on it.
 * Stream callbacks and completions append to shared records under one mutex, take a number from
 * one common counter and wake waiters. Two buffers followed by a completion thus get 0, 1 and 2,
 * so tests can compare order across kinds of event. The free function at the end turns an
 * asynchronous content query into a call with a deadline.
 */
#include "tests/pulse/capture_probe.h"

#include <algorithm>
#include <future>

namespace tambrel::testing {

std::int64_t monotonicNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

CaptureProbe::CaptureProbe()
{
    // Room for 20 seconds up front, so shorter captures never reallocate while a callback holds
    // the lock.
    samples_.reserve(static_cast<std::size_t>(testRate * testChannels * 20));
}

void CaptureProbe::streamDidOutputSampleBuffer(Stream&, const SampleBuffer& buffer, StreamOutputType type)
{
    std::lock_guard lock(mutex_);
    // The counter is a plain integer, so next() needs the lock already held.
    const Stamp stamp{buffer.presentationTimeStamp, buffer.frameCount, next(), monotonicNowNs()};
    if (type == StreamOutputType::screen) {
        // Sticky: one bad buffer keeps the flag false for good.
        onQueues_ = onQueues_ && videoQueue->isCurrent() && buffer.frameCount == 0 && buffer.dataReady;
        screen_.push_back(stamp);
    } else {
        // Two int16 channels make 4 bytes a frame: 480 frames must carry 1920 bytes, which append
        // 960 samples below.
        onQueues_ = onQueues_ && audioQueue->isCurrent() && buffer.dataReady &&
                    buffer.format.format == SampleFormat::int16 && buffer.format.channelCount == 2 &&
                    buffer.format.interleaved &&
                    buffer.data.size() == static_cast<std::size_t>(buffer.frameCount) * 4;
        const auto* first = reinterpret_cast<const std::int16_t*>(buffer.data.data());
        samples_.insert(samples_.end(), first, first + buffer.data.size() / 2);
        stamps_.push_back(stamp);
        frames_ += buffer.frameCount;
    }
    changed_.notify_all();
}

void CaptureProbe::streamDidStopWithError(Stream&, const Error& error)
{
    const bool onAudioQueue = audioQueue->isCurrent();
    std::lock_guard lock(mutex_);
    reportsOnAudioQueue_ = reportsOnAudioQueue_ && onAudioQueue;
    stops_.push_back(error);
    // A further report overwrites this, while stops_ keeps them all.
    stopSequence_ = next();
    changed_.notify_all();
}

CaptureCompletion CaptureProbe::completion(const std::string& name)
{
    // Captures the probe by raw pointer, so the probe must outlive every completion it hands out.
    return [this, name](Status status) {
        const bool onAudioQueue = audioQueue->isCurrent();
        std::lock_guard lock(mutex_);
        done_.push_back({name, std::move(status), next(), onAudioQueue});
        changed_.notify_all();
    };
}

bool CaptureProbe::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // The condition runs with the mutex held, so it may call only accessors that don't lock; on
    // timeout its last value is returned.
    return changed_.wait_for(lock, timeout, condition);
}

// Takes no lock, which makes it usable inside a waitUntil condition.
int CaptureProbe::completions(const std::string& name) const
{
    int count = 0;
    for (const auto& done : done_)
        count += done.name == name;
    return count;
}

// Locks by itself, so not for use inside a waitUntil condition. Empty means not called yet; a
// repeated name yields its first call.
std::optional<Status> CaptureProbe::result(const std::string& name) const
{
    std::lock_guard lock(mutex_);
    for (const auto& done : done_)
        if (done.name == name) return done.status;
    return std::nullopt;
}

std::int64_t CaptureProbe::completionSequence(const std::string& name) const
{
    std::lock_guard lock(mutex_);
    for (const auto& done : done_)
        if (done.name == name) return done.sequence;
    return -1;
}

// Also true while nothing has been answered, so check separately that answers came.
bool CaptureProbe::everyAnswerOnTheAudioQueue() const
{
    std::lock_guard lock(mutex_);
    return reportsOnAudioQueue_ &&
           std::all_of(done_.begin(), done_.end(), [](const Done& done) { return done.onAudioQueue; });
}

std::int64_t CaptureProbe::framesSoFar() const
{
    std::lock_guard lock(mutex_);
    return frames_;
}

Samples CaptureProbe::samples() const
{
    std::lock_guard lock(mutex_);
    return samples_;
}

std::vector<CaptureProbe::Stamp> CaptureProbe::stamps() const
{
    std::lock_guard lock(mutex_);
    return stamps_;
}

std::vector<CaptureProbe::Stamp> CaptureProbe::screenFrames() const
{
    std::lock_guard lock(mutex_);
    return screen_;
}

std::vector<Error> CaptureProbe::stopReports() const
{
    std::lock_guard lock(mutex_);
    return stops_;
}

std::int64_t CaptureProbe::stopReportSequence() const
{
    std::lock_guard lock(mutex_);
    return stopSequence_;
}

bool CaptureProbe::everyBufferOnItsQueue() const
{
    std::lock_guard lock(mutex_);
    return onQueues_;
}

// Audio only: screen frames don't count, and -1 means no audio yet.
std::int64_t CaptureProbe::lastBufferSequence() const
{
    std::lock_guard lock(mutex_);
    return stamps_.empty() ? -1 : stamps_.back().sequence;
}

Result<ShareableContent> shareableContent(CaptureService& service, std::chrono::milliseconds timeout)
{
    // Shared with the callback, so an answer after the deadline still finds a live promise.
    auto answer = std::make_shared<std::promise<Result<ShareableContent>>>();
    auto future = answer->get_future();
    service.getShareableContent([answer](std::optional<ShareableContent> content, Status status) {
        if (status)
            answer->set_value(*status);
        else if (!content)
            answer->set_value(Error{"test", 0, "no content and no error"});
        else
            answer->set_value(std::move(*content));
    });
    if (future.wait_for(timeout) != std::future_status::ready)
        return Error{"test", 0, "getShareableContent did not complete in time"};
    return future.get();
}

} // namespace tambrel::testing
