// Plays the session's part against a real capture service: collects what the
// stream delivers, where and in which order, and waits on it with deadlines.
#pragma once

#include "platform/media_services.h"
#include "tests/support/test_signal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tambrel::testing {

using namespace std::chrono_literals;

class CaptureProbe final : public StreamOutput, public StreamDelegate {
public:
    struct Stamp {
        CMTime time;
        std::int64_t frames;
        std::int64_t sequence;   // order among every event the probe saw
        std::int64_t receivedNs; // monotonic
    };

    CaptureProbe();

    void streamDidOutputSampleBuffer(Stream& stream, const SampleBuffer& buffer,
                                     StreamOutputType type) override;
    void streamDidStopWithError(Stream& stream, const Error& error) override;

    // Hands out a completion that records its calls; `name` shows in failures.
    CaptureCompletion completion(const std::string& name);
    // Waits until `condition` (evaluated under the probe's lock) holds.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s);

    // Under the probe's lock (from waitUntil) or once the stream has stopped.
    std::int64_t frames() const { return frames_; }
    std::size_t buffers() const { return stamps_.size(); }
    std::size_t reports() const { return stops_.size(); }
    int completions(const std::string& name) const;
    std::optional<Status> result(const std::string& name) const;
    std::int64_t completionSequence(const std::string& name) const;

    std::int64_t framesSoFar() const;
    Samples samples() const;
    std::vector<Stamp> stamps() const;
    std::vector<Stamp> screenFrames() const;
    std::vector<Error> stopReports() const;
    std::int64_t stopReportSequence() const;
    bool everyBufferOnItsQueue() const;
    // Completions and stop reports ran on the audio queue, behind its buffers.
    bool everyAnswerOnTheAudioQueue() const;
    std::int64_t lastBufferSequence() const;

    std::shared_ptr<SerialQueue> audioQueue = SerialQueue::create("test.tambrel.audio");
    std::shared_ptr<SerialQueue> videoQueue = SerialQueue::create("test.tambrel.video");

private:
    struct Done {
        std::string name;
        Status status;
        std::int64_t sequence;
        bool onAudioQueue;
    };
    std::int64_t next() { return sequence_++; }

    mutable std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    std::int64_t sequence_ = 0;
    std::int64_t frames_ = 0;
    Samples samples_;
    std::vector<Stamp> stamps_;
    std::vector<Stamp> screen_;
    std::vector<Error> stops_;
    std::int64_t stopSequence_ = -1;
    std::vector<Done> done_;
    bool onQueues_ = true;
    bool reportsOnAudioQueue_ = true;
};

std::int64_t monotonicNowNs();

// The content, or the error, within the deadline.
Result<ShareableContent> shareableContent(CaptureService& service, std::chrono::milliseconds timeout = 5s);

} // namespace tambrel::testing
