#include "platform/reconnecting_stream.h"

#include <algorithm>
#include <atomic>

namespace tambrel {

// One stream of the service, recording for us: it relays that stream's
// buffers to our outputs as ours, and its stop to our queue. A leg we have
// let go of relays nothing more.
class ReconnectingStream::Leg final : public StreamOutput,
                                      public StreamDelegate,
                                      public std::enable_shared_from_this<Leg> {
public:
    explicit Leg(std::weak_ptr<ReconnectingStream> owner) : owner_(std::move(owner)) {}

    void streamDidOutputSampleBuffer(Stream&, const SampleBuffer& buffer, StreamOutputType type) override
    {
        if (!live.load()) return;
        auto owner = owner_.lock();
        if (!owner) return;
        const auto& slot = type == StreamOutputType::audio ? owner->audioOutput_ : owner->screenOutput_;
        if (!slot) return;
        if (auto target = slot->output.lock()) target->streamDidOutputSampleBuffer(*owner, buffer, type);
    }

    void streamDidStopWithError(Stream&, const Error& error) override
    {
        auto owner = owner_.lock();
        if (!owner) return;
        owner->queue_->async([owner, leg = shared_from_this(), error] { owner->legStopped(leg, error); });
    }

    // Set once, right after the leg is made and before the stream starts;
    // read on the owner's queue.
    std::shared_ptr<Stream> stream;
    // The owner's queue only: the stream said it stopped, maybe before its
    // start's answer reached the queue.
    std::optional<Error> stoppedWith;
    // Atomic: cleared on the owner's queue, read on the output queues.
    std::atomic<bool> live{true};

private:
    const std::weak_ptr<ReconnectingStream> owner_;
};

std::shared_ptr<ReconnectingStream>
ReconnectingStream::create(std::shared_ptr<CaptureService> service, const ContentFilter& filter,
                           const StreamConfiguration& configuration, std::weak_ptr<StreamDelegate> delegate,
                           ReconnectPolicy policy, std::shared_ptr<TimerQueue> queue)
{
    auto stream = std::shared_ptr<ReconnectingStream>(new ReconnectingStream(
        std::move(service), configuration, std::move(delegate), policy, std::move(queue)));
    stream->firstLeg_ = stream->makeLeg();
    stream->firstLeg_->stream = stream->service_->makeStream(filter, configuration, stream->firstLeg_);
    return stream;
}

ReconnectingStream::ReconnectingStream(std::shared_ptr<CaptureService> service,
                                       const StreamConfiguration& configuration,
                                       std::weak_ptr<StreamDelegate> delegate, ReconnectPolicy policy,
                                       std::shared_ptr<TimerQueue> queue)
    : service_(std::move(service)),
      configuration_(configuration),
      delegate_(std::move(delegate)),
      policy_(policy),
      queue_(std::move(queue))
{
}

ReconnectingStream::~ReconnectingStream()
{
    // Whatever still runs relays nothing to a capture that is gone.
    for (const auto& leg : {firstLeg_, current_, attempt_})
        if (leg) leg->live.store(false);
}

std::shared_ptr<ReconnectingStream::Leg> ReconnectingStream::makeLeg()
{
    return std::make_shared<Leg>(weak_from_this());
}

Status ReconnectingStream::addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                           std::shared_ptr<SerialQueue> sampleHandlerQueue)
{
    // The first stream checks the call as it would without us.
    if (Status refused = firstLeg_->stream->addStreamOutput(firstLeg_, type, sampleHandlerQueue))
        return refused;
    auto& slot = type == StreamOutputType::audio ? audioOutput_ : screenOutput_;
    slot = Output{std::move(output), std::move(sampleHandlerQueue)};
    return std::nullopt;
}

void ReconnectingStream::post(Work work)
{
    // On the audio queue: behind every buffer already handed to it.
    if (audioOutput_)
        audioOutput_->queue->async(std::move(work));
    else
        work();
}

// --- Start and stop ----------------------------------------------------------

void ReconnectingStream::startCapture(CaptureCompletion completion)
{
    queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
        if (self->phase_ != Phase::idle) {
            // The first stream refuses a second start, or one after the stop, in its own words.
            self->firstLeg_->stream->startCapture(std::move(completion));
            return;
        }
        self->phase_ = Phase::starting;
        self->current_ = self->firstLeg_;
        self->current_->stream->startCapture(
            [self, leg = self->current_, completion = std::move(completion)](Status status) mutable {
                self->queue_->async([self, leg, completion = std::move(completion), status] {
                    self->started(leg, status);
                    completion(status);
                });
            });
    });
}

void ReconnectingStream::started(const std::shared_ptr<Leg>& leg, Status status)
{
    if (leg != current_ || phase_ != Phase::starting) return; // a stop came first: it completes by itself
    phase_ = status ? Phase::stopped : Phase::running;
    if (phase_ == Phase::running && leg->stoppedWith) lose(*leg->stoppedWith);
}

void ReconnectingStream::stopCapture(CaptureCompletion completion)
{
    queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
        switch (self->phase_) {
        case Phase::idle:
        case Phase::starting:
        case Phase::running: {
            // The stream that records (or would have) drains and completes.
            if (!self->current_) self->current_ = self->firstLeg_;
            self->phase_ = Phase::stopping;
            self->stopCompletions_.push_back(std::move(completion));
            std::weak_ptr<ReconnectingStream> weakSelf = self;
            self->current_->stream->stopCapture([weakSelf](Status status) {
                if (auto owner = weakSelf.lock())
                    owner->queue_->async([owner, status] { owner->finishStop(status); });
            });
            break;
        }
        case Phase::reconnecting:
            // Nothing records: the file ends where the server went away.
            self->abandonAttempt();
            ++self->episode_;
            self->phase_ = Phase::stopped;
            completion(std::nullopt);
            break;
        case Phase::stopping:
            // A repeated request completes with the first.
            self->stopCompletions_.push_back(std::move(completion));
            break;
        case Phase::stopped:
        case Phase::reported:
            completion(std::nullopt);
            break;
        }
    });
}

void ReconnectingStream::finishStop(Status status)
{
    phase_ = Phase::stopped;
    auto completions = std::move(stopCompletions_);
    stopCompletions_.clear();
    for (auto& completion : completions)
        completion(status);
}

// --- Reconnecting ------------------------------------------------------------

void ReconnectingStream::legStopped(const std::shared_ptr<Leg>& leg, const Error& error)
{
    leg->stoppedWith = error;
    // A stream we have let go of, or a stop under way, ends nothing; one
    // still starting is lost once its start has been answered.
    if (leg != current_ || phase_ != Phase::running) return;
    lose(error);
}

void ReconnectingStream::lose(const Error& error)
{
    current_->live.store(false);
    current_.reset();
    phase_ = Phase::reconnecting;
    lostWith_ = error;
    const std::uint64_t episode = ++episode_;
    windowEnd_ = queue_->clock().now() + policy_.window;
    nextPause_ = policy_.firstPause;
    queue_->asyncAfter(windowEnd_, [weakSelf = weak_from_this(), episode] {
        if (auto self = weakSelf.lock()) self->windowEnded(episode);
    });
    tryAgain(episode);
}

void ReconnectingStream::tryAgain(std::uint64_t episode)
{
    if (episode != episode_ || phase_ != Phase::reconnecting) return;
    triedAt_ = queue_->clock().now();
    service_->getShareableContent([weakSelf = weak_from_this(),
                                   episode](std::optional<ShareableContent> content, Status status) mutable {
        auto self = weakSelf.lock();
        if (!self) return;
        self->queue_->async(
            [self, episode, content = std::move(content), status = std::move(status)]() mutable {
                self->contentAnswered(episode, std::move(content), std::move(status));
            });
    });
}

void ReconnectingStream::contentAnswered(std::uint64_t episode, std::optional<ShareableContent> content,
                                         Status failure)
{
    if (episode != episode_ || phase_ != Phase::reconnecting) return;
    // Chosen as at the start: the default output when the server names one,
    // otherwise the first it listed. A server with no output (only a
    // microphone, say; its dummy output stands in for none) is not back yet.
    const auto& displays = content ? content->displays : std::vector<Display>{};
    const auto chosen =
        std::find_if(displays.begin(), displays.end(), [](const Display& d) { return !d.placeholder; });
    if (failure || chosen == displays.end()) {
        attemptFailed(episode);
        return;
    }
    const ContentFilter filter = ContentFilter::initWithDisplay(*chosen, {});
    attempt_ = makeLeg();
    attempt_->stream = service_->makeStream(filter, configuration_, attempt_);
    for (const auto& [slot, type] : {std::pair{&audioOutput_, StreamOutputType::audio},
                                     std::pair{&screenOutput_, StreamOutputType::screen}}) {
        if (!*slot) continue;
        if (attempt_->stream->addStreamOutput(attempt_, type, (*slot)->queue)) {
            abandonAttempt();
            attemptFailed(episode);
            return;
        }
    }
    attempt_->stream->startCapture([weakSelf = weak_from_this(), episode, leg = attempt_](Status status) {
        if (auto self = weakSelf.lock())
            self->queue_->async([self, episode, leg, status] { self->attemptStarted(episode, leg, status); });
    });
}

void ReconnectingStream::attemptStarted(std::uint64_t episode, const std::shared_ptr<Leg>& leg, Status status)
{
    // An attempt abandoned at the window's end or at a stop was stopped then.
    if (leg != attempt_ || episode != episode_ || phase_ != Phase::reconnecting) return;
    if (status) {
        attempt_.reset();
        attemptFailed(episode);
        return;
    }
    current_ = std::move(attempt_);
    attempt_.reset();
    phase_ = Phase::running;
    lostWith_.reset();
    ++episode_; // the window's timer is void
    // Lost again already: a loss of its own, with a window of its own.
    if (current_->stoppedWith) lose(*current_->stoppedWith);
}

void ReconnectingStream::attemptFailed(std::uint64_t episode)
{
    // The pause runs from the try: one that took longer than it is followed at once.
    const auto at = triedAt_ + nextPause_;
    nextPause_ = std::min(nextPause_ * 2, policy_.longestPause);
    // The window's end comes first: it reports.
    if (at >= windowEnd_) return;
    queue_->asyncAfter(at, [weakSelf = weak_from_this(), episode] {
        if (auto self = weakSelf.lock()) self->tryAgain(episode);
    });
}

void ReconnectingStream::windowEnded(std::uint64_t episode)
{
    if (episode != episode_ || phase_ != Phase::reconnecting) return;
    abandonAttempt();
    ++episode_;
    phase_ = Phase::reported;
    post([delegate = delegate_, weakSelf = weak_from_this(), error = *lostWith_] {
        auto receiver = delegate.lock();
        auto self = weakSelf.lock();
        if (receiver && self) receiver->streamDidStopWithError(*self, error);
    });
}

void ReconnectingStream::abandonAttempt()
{
    if (!attempt_) return;
    auto leg = std::move(attempt_);
    attempt_.reset();
    leg->live.store(false);
    // Held until the stream has let go of its recording.
    leg->stream->stopCapture([leg](Status) {});
}

} // namespace tambrel
