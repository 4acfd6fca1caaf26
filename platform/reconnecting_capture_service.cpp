/*
 * Hands out streams that go back to the wrapped service for content and a new stream after a loss,
 * all sharing one policy and one timer queue.
 */
#include "platform/reconnecting_capture_service.h"

namespace tambrel {

namespace {

class ReconnectingCaptureService final : public CaptureService {
public:
    ReconnectingCaptureService(std::shared_ptr<CaptureService> service, ReconnectPolicy policy,
                               const DelayClock& clock)
        : service_(std::move(service)),
          policy_(policy),
          queue_(TimerQueue::create("org.tambrel.reconnect", clock))
    {
    }

    void getShareableContent(ShareableContentCompletion completion) override
    {
        service_->getShareableContent(std::move(completion));
    }

    // The filter serves the first stream only: after a loss the display is chosen anew, while the
    // configuration is kept.
    std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       std::weak_ptr<StreamDelegate> delegate) override
    {
        return ReconnectingStream::create(service_, filter, configuration, std::move(delegate), policy_,
                                          queue_);
    }

private:
    // Streams share ownership of this and the queue, so they can outlive this object.
    const std::shared_ptr<CaptureService> service_;
    // With the defaults, failed tries are spaced 100, 200, 400, 800, then 1000 ms, counted from
    // each try's start.
    const ReconnectPolicy policy_;
    const std::shared_ptr<TimerQueue> queue_; // one thread for all the streams' reconnecting
};

} // namespace

std::shared_ptr<CaptureService> makeReconnectingCaptureService(std::shared_ptr<CaptureService> service,
                                                               ReconnectPolicy policy,
                                                               const DelayClock& clock)
{
    return std::make_shared<ReconnectingCaptureService>(std::move(service), policy, clock);
}

} // namespace tambrel
