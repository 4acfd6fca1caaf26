// The state one CAF writer shares between the caller's threads and its writer
// thread. Appends convert into a bounded ring on the caller's thread; the
// writer thread moves the ring's records to the file.
//
// A write that fails in a way that can heal (canHeal: a full disk or quota,
// the file size limit, a device error) starts a failure episode: the next
// append is refused with the reason, once; while the episode lasts the input
// is not ready for more data, and the writer thread tries the queued audio
// again every retryInterval at the same place in the file. When a write
// succeeds the episode ends and audio continues at its place on the
// timeline, the time in between left as a hole (silence). Any other write
// error ends writing for good, reported the same way, once.
#pragma once

#include "platform/caf/caf_file.h"
#include "platform/caf/caf_format.h"
#include "platform/caf/caf_writer_options.h"
#include "platform/caf/record_ring.h"
#include "platform/media_writer.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tambrel::caf {

class WriterCore : public std::enable_shared_from_this<WriterCore> {
public:
    WriterCore(std::string path, CafWriterOptions options);
    ~WriterCore();
    WriterCore(const WriterCore&) = delete;
    WriterCore& operator=(const WriterCore&) = delete;

    // Set-up, before writing starts.
    bool acceptsFormat() const;
    void setFormat(const PcmFormat& format);
    // Keeps the refusal as the writer's error (until a later one) and returns it.
    Error refuse(std::string why);

    // Nothing once writing has begun; the failure is also the writer's error.
    Status startWriting();
    void startSession(CMTime startTime);

    // The appending thread (one at a time).
    bool readyForMore() const;
    // Nothing once the buffer is taken; a refusal is also the writer's error.
    Status append(const SampleBuffer& buffer, bool inputFinished);

    // Any thread.
    std::optional<Error> error() const;
    void finishWriting(std::function<void()> completion);
    // The writer is going away: stop the thread once queued work is done.
    void shutdown();

private:
    enum class Phase { idle, writing, closed };

    // Keeps the first failure for good and returns it.
    Error fail(Error error);
    std::size_t bytesToQueue(std::int64_t frames, bool withSilence) const;
    std::int64_t timelineFrame(const SampleBuffer& buffer) const;
    Status checkBuffer(const SampleBuffer& buffer) const;
    Status startThreadLocked();
    void kickWriter();
    bool controlPendingLocked() const;

    // Writer thread.
    void run();
    DelayClock::TimePoint nextWakeUp() const;
    bool drainOnce(bool lastAttempt = false);
    Status writeQueued(bool& any);
    Status keepFileCurrent(bool any, DelayClock::TimePoint now);
    void discardQueued();
    void startEpisode(Error error);
    void endEpisode();
    void finishFile();
    void abandonFile();

    const std::string path_;
    const CafWriterOptions options_;

    // Set before writing starts, read-only afterwards (the writer thread is
    // started after they are set). The ring's contents pass between the two
    // threads by the ring's own single-producer, single-consumer rules.
    std::optional<PcmFormat> format_;
    std::unique_ptr<RecordRing> ring_;
    std::int64_t maxRecordFrames_ = 0;
    std::int64_t jitterTolerance_ = 0;

    std::atomic<Phase> phase_{Phase::idle}; // set up, then finishWriting/shutdown
    std::atomic<bool> failed_{false};       // set by any thread that records a failure
    std::atomic<bool> failing_{false};      // set and cleared by the writer thread: an episode lasts
    std::atomic<bool> unreported_{false};   // set by the writer thread, cleared by the append that reports
    std::atomic<int> appendsInFlight_{0};   // appends between their checks and their push
    // When queued audio must be in the file, in the clock's ticks: set by the
    // writer thread at each write, read by the appending thread to wake it.
    std::atomic<DelayClock::Duration::rep> flushBy_{std::numeric_limits<DelayClock::Duration::rep>::min()};
    // The flushBy_ a kick saw, set by the appending thread (under
    // controlMutex_) to wake the writer; it wakes it only while still current.
    std::atomic<DelayClock::Duration::rep> kickedFor_{std::numeric_limits<DelayClock::Duration::rep>::max()};

    // Appending thread only.
    std::optional<CMTime> sessionStart_;
    std::int64_t nextFrame_ = 0;
    std::int64_t largestBufferFrames_ = 0;
    std::int64_t lastBufferFrames_ = 0;

    // Writer thread only, once it runs.
    std::optional<CafFile> file_;
    const DelayClock& clock_; // set at construction
    DelayClock::TimePoint lastSizeUpdate_;
    DelayClock::TimePoint nextRetry_; // during an episode
    bool emptied_ = false;            // the last drain emptied the ring

    mutable std::mutex errorMutex_; // guards failure_, episode_ and refusal_
    std::optional<Error> failure_;  // the first failure; the writer is failed
    std::optional<Error> episode_;  // why the latest failure episode began
    std::optional<Error> refusal_;  // why the latest refused call was refused

    std::mutex controlMutex_; // guards the fields below, thread_ included
    std::condition_variable wake_;
    std::vector<std::function<void()>> completions_;
    bool finishRequested_ = false;
    bool fileFinished_ = false;
    bool stopRequested_ = false;
    std::thread thread_;
};

} // namespace tambrel::caf
