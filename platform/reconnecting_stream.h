// A capture that outlives its sound server: when the stream stops by itself
// (the server went away, the output vanished), the same capture goes on
// from a new stream of the output the service now names first, once one
// answers, into the same outputs. Only when none answers within the window
// does the delegate hear of the stop, with the reason the first stream gave.
//
// Buffers keep the presentation times the service gives them. The services
// stamp them on the monotonic clock, so the audio of the new stream lands
// where it was played and the outage is a gap of its length on the writer's
// timeline.
//
// State lives on one timer queue; public calls hop onto it and never wait.
// Completions and the report of the stop run in order after every buffer of
// the stream they answer for.
#pragma once

#include "platform/media_services.h"
#include "platform/timer_queue.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace tambrel {

struct ReconnectPolicy {
    // The first try comes at once; after each failed one the pause doubles
    // from firstPause up to longestPause.
    std::chrono::milliseconds firstPause{100};
    std::chrono::milliseconds longestPause{1000};
    // From the loss: what has not come back by then is reported as stopped.
    std::chrono::milliseconds window{10'000};
};

class ReconnectingStream final : public Stream, public std::enable_shared_from_this<ReconnectingStream> {
public:
    static std::shared_ptr<ReconnectingStream>
    create(std::shared_ptr<CaptureService> service, const ContentFilter& filter,
           const StreamConfiguration& configuration, std::weak_ptr<StreamDelegate> delegate,
           ReconnectPolicy policy, std::shared_ptr<TimerQueue> queue);
    ~ReconnectingStream() override;

    Status addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                           std::shared_ptr<SerialQueue> sampleHandlerQueue) override;
    void startCapture(CaptureCompletion completion) override;
    void stopCapture(CaptureCompletion completion) override;

private:
    class Leg;
    struct Output {
        std::weak_ptr<StreamOutput> output;
        std::shared_ptr<SerialQueue> queue;
    };
    enum class Phase { idle, starting, running, reconnecting, stopping, stopped, reported };

    ReconnectingStream(std::shared_ptr<CaptureService> service, const StreamConfiguration& configuration,
                       std::weak_ptr<StreamDelegate> delegate, ReconnectPolicy policy,
                       std::shared_ptr<TimerQueue> queue);

    std::shared_ptr<Leg> makeLeg();
    void started(const std::shared_ptr<Leg>& leg, Status status);
    void legStopped(const std::shared_ptr<Leg>& leg, const Error& error);
    void lose(const Error& error);
    void tryAgain(std::uint64_t episode);
    void contentAnswered(std::uint64_t episode, std::optional<ShareableContent> content, Status failure);
    void attemptStarted(std::uint64_t episode, const std::shared_ptr<Leg>& leg, Status status);
    void attemptFailed(std::uint64_t episode);
    void windowEnded(std::uint64_t episode);
    void abandonAttempt();
    void finishStop(Status status);
    void post(Work work);

    const std::shared_ptr<CaptureService> service_;
    const StreamConfiguration configuration_;
    const std::weak_ptr<StreamDelegate> delegate_;
    const ReconnectPolicy policy_;
    const std::shared_ptr<TimerQueue> queue_;

    // Set by addStreamOutput before the capture starts (the session's start
    // task), read-only from the start on.
    std::optional<Output> audioOutput_;
    std::optional<Output> screenOutput_;
    std::shared_ptr<Leg> firstLeg_; // the first stream's, made with us; handed to current_ at the start

    // Everything below: queue_ only.
    Phase phase_ = Phase::idle;
    std::shared_ptr<Leg> current_;  // the stream recording now, or the first one starting
    std::shared_ptr<Leg> attempt_;  // a new stream on its way up while reconnecting
    std::uint64_t episode_ = 0;     // bumped whenever a loss ends, so stale answers and timers are ignored
    std::optional<Error> lostWith_; // why the stream recording before the loss stopped
    DelayClock::TimePoint windowEnd_{};
    DelayClock::TimePoint triedAt_{}; // when the latest try began
    std::chrono::milliseconds nextPause_{};
    std::vector<CaptureCompletion> stopCompletions_;
};

} // namespace tambrel
