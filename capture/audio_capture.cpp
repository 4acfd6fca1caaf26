#include "capture/audio_capture.h"

#include "capture/one_shot.h"
#include "capture/session_error.h"

#include <chrono>
#include <string>
#include <utility>

namespace tambrel {

namespace {

constexpr const char* queueLabelPrefix = "org.tambrel";

// Everything the file is made of, in one place.
constexpr std::int32_t captureSampleRate = 48000;
constexpr std::int32_t captureChannelCount = 2;

AudioOutputSettings makeOutputSettings()
{
    AudioOutputSettings settings;
    settings.formatID = audioFormatLinearPCM;
    settings.sampleRate = captureSampleRate;
    settings.numberOfChannels = captureChannelCount;
    settings.bitDepth = 16;
    settings.isBigEndian = false;
    settings.isFloat = false;
    settings.isNonInterleaved = false;
    return settings;
}

// How long the start waits for each answer of the capture service. The
// service bounds its own waits at 5 s and then answers with the reason; this
// is twice that, so a service that works always answers first with its own,
// more precise reason, and only one that never answers meets this bound.
constexpr auto serviceAnswerBound = std::chrono::seconds(10);

std::string describe(const std::optional<Error>& error)
{
    return error ? error->localizedDescription() : std::string("unknown");
}

} // namespace

std::shared_ptr<AudioCapture> AudioCapture::init(URL outputURL, MediaServices services, SessionHost host,
                                                 const DelayClock& clock)
{
    return std::shared_ptr<AudioCapture>(
        new AudioCapture(std::move(outputURL), std::move(services), std::move(host), clock));
}

AudioCapture::AudioCapture(URL url, MediaServices platform, SessionHost processHost,
                           const DelayClock& waitClock)
    : outputURL(std::move(url)),
      audioQueue(SerialQueue::create(std::string(queueLabelPrefix) + ".tambrel.audio")),
      videoQueue(SerialQueue::create(std::string(queueLabelPrefix) + ".tambrel.video")),
      services(std::move(platform)),
      host(std::move(processHost)),
      clock(waitClock)
{
}

Status AudioCapture::start()
{
    // What can be captured: the sound server's outputs, asked for once.
    using ContentAnswer = std::pair<std::optional<ShareableContent>, Status>;
    OneShot<ContentAnswer> contentAnswer;
    services.captureService->getShareableContent(
        [set = contentAnswer.setter()](std::optional<ShareableContent> content, Status error) {
            set(ContentAnswer{std::move(content), std::move(error)});
        });
    std::optional<ContentAnswer> answered = contentAnswer.wait(clock, serviceAnswerBound);
    if (!answered) return sessionError(SessionErrorCode::contentUnanswered);
    auto& [content, contentError] = *answered;
    if (contentError) return contentError;
    // An answer with neither content nor error is taken as an empty one.

    // The first display is the one to record: the server's default output
    // when it names one, otherwise the first output it listed.
    if (!content || content->displays.empty()) return sessionError(SessionErrorCode::noDisplays);
    const Display display = content->displays.front();

    // The whole display, nothing excluded.
    const ContentFilter filter = ContentFilter::initWithDisplay(display, {});

    // Audio at the file's format; the screen is a token the service needs
    // but nobody reads.
    StreamConfiguration configuration;
    configuration.setWidth(2);
    configuration.setHeight(2);
    configuration.setMinimumFrameInterval(makeTime(1, 1));
    configuration.setCapturesAudio(true);
    configuration.setSampleRate(captureSampleRate);
    configuration.setChannelCount(captureChannelCount);
    configuration.setExcludesCurrentProcessAudio(true);

    // The output folder, with every missing folder above it. A relative path
    // whose working directory is gone has no folder to make.
    if (const auto& unusable = outputURL.unusableReason()) return *unusable;
    FileManager& files = *services.fileManager;
    if (Status failed = files.createDirectory(outputURL.deletingLastPathComponent(), true)) return failed;

    // An old file. Only a file or a link is replaced: a named pipe, a device
    // or a socket there is someone else's and ends the start. A failed
    // removal is not a reason to stop: the writer's own creation reports a
    // location that cannot be used.
    if (files.fileExistsAtPath(outputURL.pathString())) {
        if (Status refused = files.checkReplaceable(outputURL)) return refused;
        (void)files.removeItem(outputURL);
    }

    // The writer exists before the stream so that no buffer can arrive
    // without somewhere to go.
    auto writer = services.mediaWriter->makeAssetWriter(outputURL, FileType::coreAudioFormat);
    if (!writer) return writer.error();
    assetWriter = *writer;

    // The audio input in the file's format, fed in real time: the writer
    // must never make the capture wait.
    auto input = services.mediaWriter->makeAssetWriterInput(MediaType::audio, makeOutputSettings());
    input->setExpectsMediaDataInRealTime(true);

    // The input joins the writer before the stream exists.
    if (!assetWriter->canAddInput(*input)) return sessionError(SessionErrorCode::inputRejected);
    assetWriter->addInput(input);
    audioInput = std::move(input);

    // The stream is published complete, writer and input already stored:
    // the lock orders those stores before the stream for the stop path,
    // which finds the file through the stream it sees.
    auto newStream = services.captureService->makeStream(filter, configuration, weak_from_this());
    publishStream(newStream);

    // Outputs before the start, so no buffer is produced with no one to take
    // it: audio first, then the screen on its own queue.
    if (Status failed = newStream->addStreamOutput(weak_from_this(), StreamOutputType::audio, audioQueue))
        return failed;
    if (Status failed = newStream->addStreamOutput(weak_from_this(), StreamOutputType::screen, videoQueue))
        return failed;

    // Capture starts; buffers flow on audioQueue before this wait returns.
    OneShot<Status> startAnswer;
    newStream->startCapture([set = startAnswer.setter()](Status error) { set(std::move(error)); });
    std::optional<Status> startResult = startAnswer.wait(clock, serviceAnswerBound);
    if (!startResult) return sessionError(SessionErrorCode::startUnanswered);
    return *startResult;
}

void AudioCapture::streamDidOutputSampleBuffer(Stream&, const SampleBuffer& buffer, StreamOutputType type)
{
    if (type != StreamOutputType::audio) return;
    if (!sampleBufferDataIsReady(buffer)) return;
    if (!audioInput) return;
    if (!assetWriter) return;

    if (writerRefused) return;
    if (!started) {
        const CMTime startTime = sampleBufferGetPresentationTimeStamp(buffer);
        if (!assetWriter->startWriting()) {
            writerRefused = true;
            // The start's last step, settled against a stop request like
            // every start failure: a stop that came first ends the process
            // with 0, as any stop before READY does.
            if (!claimStartFailure()) return;
            host.efprint("ERROR: startWriting failed: " + describe(assetWriter->error()));
            host.exit(3);
            return;
        }
        assetWriter->startSessionAtSourceTime(startTime);
        started = true;
    }

    // Never wait for the writer: a buffer it cannot take now is dropped, and
    // the writer's timeline turns the gap into silence.
    if (audioInput->isReadyForMoreMediaData()) {
        if (!audioInput->appendSampleBuffer(buffer))
            host.efprint("ERROR: append failed: " + describe(assetWriter->error()));
    }

    if (!readySignalled) {
        readySignalled = true;
        host.oprint("READY");
    }
}

void AudioCapture::streamDidStopWithError(Stream&, const Error& error)
{
    host.efprint("ERROR: stream stopped: " + error.localizedDescription());
}

void AudioCapture::publishStream(std::shared_ptr<Stream> newStream)
{
    std::lock_guard lock(streamMutex);
    stream = std::move(newStream);
}

std::shared_ptr<Stream> AudioCapture::currentStream() const
{
    std::lock_guard lock(streamMutex);
    return stream;
}

bool AudioCapture::claimStartFailure()
{
    StartRace seen = StartRace::undecided;
    return startRace.compare_exchange_strong(seen, StartRace::startFailed) || seen == StartRace::startFailed;
}

void AudioCapture::stop(std::function<void()> completion)
{
    StartRace seen = StartRace::undecided;
    if (!startRace.compare_exchange_strong(seen, StartRace::stopRequested) && seen == StartRace::startFailed)
        return; // the start task is reporting its failure and ending the process

    const std::shared_ptr<Stream> current = currentStream();
    if (!current) {
        completion();
        return;
    }

    if (stopIssued.exchange(true)) {
        // A stop is under way or done: wait for it instead of finishing the
        // file a second time.
        audioQueue->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
            if (self->stopCompleted)
                completion();
            else
                self->stopWaiters.push_back(std::move(completion));
        });
        return;
    }

    std::weak_ptr<AudioCapture> weakSelf = weak_from_this();
    current->stopCapture([weakSelf, completion = std::move(completion)](Status) mutable {
        // A failed stop goes on like a clean one.
        auto self = weakSelf.lock();
        if (!self) {
            completion();
            return;
        }
        // Finishing runs on audioQueue, behind every buffer the capture handed
        // over before it stopped, so no append can race the finish. A service
        // that completes on that queue already needs no second hop.
        if (self->audioQueue->isCurrent()) {
            self->finishAfterCaptureStopped(std::move(completion));
            return;
        }
        self->audioQueue->async([self, completion = std::move(completion)]() mutable {
            self->finishAfterCaptureStopped(std::move(completion));
        });
    });
}

void AudioCapture::finishAfterCaptureStopped(std::function<void()> completion)
{
    if (audioInput) audioInput->markAsFinished();

    auto done = [weakSelf = weak_from_this(), completion = std::move(completion)]() {
        completion();
        if (auto self = weakSelf.lock()) {
            self->audioQueue->async([self] { self->completeStopWaiters(); });
        }
    };

    if (started && assetWriter) {
        assetWriter->finishWriting(std::move(done));
    } else {
        done();
    }
}

void AudioCapture::completeStopWaiters()
{
    stopCompleted = true;
    auto waiters = std::move(stopWaiters);
    stopWaiters.clear();
    for (auto& waiter : waiters)
        waiter();
}

} // namespace tambrel
