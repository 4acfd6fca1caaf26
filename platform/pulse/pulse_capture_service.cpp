/*
 * Answers capture calls through libpulse, or with a fixed error when the core could not be
 * created. Listing outputs makes a ContentRequest that waits for the core's connection, runs an
 * OutputListQuery and answers on the callback queue; whichever of result, connection failure or
 * timeout comes first wins, and later ones find the completion gone. The service owns the requests
 * under the loop lock, and an answered one stays listed until the next listing call or the
 * service's end.
 */
#include "platform/pulse/pulse_capture_service.h"

#include "platform/pulse/output_list_query.h"
#include "platform/pulse/pulse_service_core.h"
#include "platform/pulse/pulse_stream.h"

#include <pulse/error.h>

#include <algorithm>
#include <list>

namespace tambrel {

namespace {

// 5 s in microseconds; two messages below spell the figure out and must change with it.
constexpr std::uint64_t contentTimeoutMicroseconds = 5'000'000;

// One getShareableContent call: wait for the connection, list the outputs,
// answer once on the callback queue.
class ContentRequest final : private PulseConnection::Listener {
public:
    using Completion = CaptureService::ShareableContentCompletion;

    ContentRequest(std::shared_ptr<PulseServiceCore> core, Completion completion)
        : core_(std::move(core)), completion_(std::move(completion))
    {
    }
    ~ContentRequest()
    {
        // The connection holds a bare pointer to this request, so it has to be taken back before
        // the request goes. It is null here if begin did not run.
        if (connection_) connection_->removeListener(this);
    }

    // Loop lock held.
    void begin()
    {
        connection_ = core_->connection();
        // A failed connection tells its listeners once, when it fails, so a request that comes
        // later has to look for itself.
        if (connection_->state() == PulseConnection::State::failed) {
            finish(connection_->error());
            return;
        }
        if (!timer_.arm(core_->loop(), connection_->context(), contentTimeoutMicroseconds,
                        &ContentRequest::onTimeout, this)) {
            finish(timerError("the 5 s bound on listing the outputs"));
            return;
        }
        // Also while listing: a server that goes away cancels the query.
        connection_->addListener(this);
        // Adding a listener does not replay an earlier connectionReady, so a connection already up
        // is listed from here. The loop lock is held throughout, so it cannot become ready between
        // the two steps and start the listing twice.
        if (connection_->state() == PulseConnection::State::ready) list();
    }
    bool finished() const { return !completion_; }

private:
    void connectionReady() override { list(); }
    void connectionFailed(const Error& error) override { finish(error); }

    void list()
    {
        query_.start(connection_->context(), [this](Result<std::vector<Display>> displays) {
            if (!displays) {
                finish(displays.error());
                return;
            }
            finish(ShareableContent{std::move(displays.value())});
        });
    }

    static void onTimeout(void* self)
    {
        static_cast<ContentRequest*>(self)->finish(
            pulseError("The sound server at " + PulseConnection::serverLocation() +
                           " did not list its outputs within 5 seconds",
                       PA_ERR_TIMEOUT));
    }

    void finish(Result<ShareableContent> result)
    {
        if (!completion_) return;
        timer_.cancel();
        if (connection_) connection_->removeListener(this);
        std::optional<ShareableContent> content;
        Status status;
        if (result)
            content = std::move(result.value());
        else
            status = result.error();
        // Queued even when begin fails at once, so the caller's completion does not run inside
        // getShareableContent with the loop lock held.
        core_->callbackQueue()->async(
            [completion = std::move(completion_), content = std::move(content),
             status = std::move(status)]() mutable { completion(std::move(content), std::move(status)); });
        // A moved-from std::function has no specified state, and finished() and the guard above
        // rely on an empty one.
        completion_ = nullptr;
    }

    const std::shared_ptr<PulseServiceCore> core_;
    Completion completion_;                       // loop lock; empty once answered
    std::shared_ptr<PulseConnection> connection_; // loop lock
    // Declared after connection_, so the query and the timer are destroyed while the connection
    // whose context they were given is still held.
    OutputListQuery query_;                       // loop lock
    LoopTimer timer_;                             // loop lock
};

class PulseCaptureService final : public CaptureService {
public:
    explicit PulseCaptureService(std::shared_ptr<PulseServiceCore> core) : core_(std::move(core)) {}

    ~PulseCaptureService() override
    {
        // Destroying a request takes it off the connection's listeners, which the loop thread also
        // walks.
        LoopLock lock(core_->loop());
        requests_.clear();
    }

    void getShareableContent(ShareableContentCompletion completion) override
    {
        LoopLock lock(core_->loop());
        // Answered requests are cleared here rather than from inside their
        // own libpulse callbacks.
        requests_.remove_if([](const std::unique_ptr<ContentRequest>& r) { return r->finished(); });
        // Stored before begin, which hands out the request's address and may finish it at once;
        // finishing does not erase it from the list.
        requests_.push_back(std::make_unique<ContentRequest>(core_, std::move(completion)));
        requests_.back()->begin();
    }

    std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       std::weak_ptr<StreamDelegate> delegate) override
    {
        return PulseStream::create(core_, filter, configuration, std::move(delegate));
    }

private:
    const std::shared_ptr<PulseServiceCore> core_;
    std::list<std::unique_ptr<ContentRequest>> requests_; // loop lock
};

// Stands in when libpulse cannot even start its thread: every call fails
// with the reason, on a thread of the service like any other answer.
class UnavailableCaptureService final : public CaptureService {
public:
    explicit UnavailableCaptureService(Error reason) : reason_(std::move(reason)) {}

    void getShareableContent(ShareableContentCompletion completion) override
    {
        queue_->async(
            [completion = std::move(completion), reason = reason_] { completion(std::nullopt, reason); });
    }
    std::shared_ptr<Stream> makeStream(const ContentFilter&, const StreamConfiguration&,
                                       std::weak_ptr<StreamDelegate>) override
    {
        return std::make_shared<UnavailableStream>(queue_, reason_);
    }

private:
    const Error reason_;
    const std::shared_ptr<SerialQueue> queue_ = SerialQueue::create("org.tambrel.pulse.callbacks");

    class UnavailableStream final : public Stream {
    public:
        UnavailableStream(std::shared_ptr<SerialQueue> queue, Error reason)
            : queue_(std::move(queue)), reason_(std::move(reason))
        {
        }
        Status addStreamOutput(std::weak_ptr<StreamOutput>, StreamOutputType,
                               std::shared_ptr<SerialQueue>) override
        {
            // Outputs are accepted but not kept, since no audio will come; startCapture reports
            // the failure.
            return std::nullopt;
        }
        void startCapture(CaptureCompletion completion) override
        {
            queue_->async([completion = std::move(completion), reason = reason_] { completion(reason); });
        }
        void stopCapture(CaptureCompletion completion) override
        {
            queue_->async([completion = std::move(completion)] { completion(std::nullopt); });
        }

    private:
        const std::shared_ptr<SerialQueue> queue_;
        const Error reason_;
    };
};

} // namespace

std::shared_ptr<CaptureService> makePulseCaptureService(PulseFaults faults)
{
    // If the core cannot be created the caller still gets a service, not null, and learns the
    // reason from its first listing or startCapture.
    auto core = PulseServiceCore::create(std::move(faults.timerGate), std::move(faults.readGate));
    if (!core) return std::make_shared<UnavailableCaptureService>(core.error());
    return std::make_shared<PulseCaptureService>(std::move(core.value()));
}

} // namespace tambrel
