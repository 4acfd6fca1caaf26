#include "capture/audio_capture.h"

#include "capture/one_shot.h"
#include "capture/session_error.h"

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

std::string describe(const std::optional<Error>& error)
{
    return error ? error->localizedDescription() : std::string("unknown");
}

} // namespace

std::shared_ptr<AudioCapture> AudioCapture::init(URL outputURL, MediaServices services,
                                                 SessionHost host)
{
    return std::shared_ptr<AudioCapture>(
        new AudioCapture(std::move(outputURL), std::move(services), std::move(host)));
}

AudioCapture::AudioCapture(URL url, MediaServices services, SessionHost host)
    : outputURL(std::move(url)),
      audioQueue(SerialQueue::create(std::string(queueLabelPrefix) + ".tambrel.audio")),
      videoQueue(SerialQueue::create(std::string(queueLabelPrefix) + ".tambrel.video")),
      services_(std::move(services)),
      host_(std::move(host))
{
}

Status AudioCapture::start()
{
    // 1. Shareable content.
    using ContentAnswer = std::pair<std::optional<ShareableContent>, Status>;
    OneShot<ContentAnswer> contentAnswer;
    services_.captureService->getShareableContent(
        [set = contentAnswer.setter()](std::optional<ShareableContent> content, Status error) {
            set(ContentAnswer{std::move(content), std::move(error)});
        });
    auto [content, contentError] = contentAnswer.wait();
    if (contentError) return contentError;
    // An answer with neither content nor error is taken as an empty one.

    // 2. Display: the first, which is the default output.
    if (!content || content->displays.empty()) return sessionError(SessionErrorCode::noDisplays);
    const Display display = content->displays.front();

    // 3. Content filter: the whole display, nothing excluded.
    const ContentFilter filter = ContentFilter::initWithDisplay(display, {});

    // 4. Stream configuration: audio at the file's format, a token screen.
    StreamConfiguration configuration;
    configuration.setWidth(2);
    configuration.setHeight(2);
    configuration.setMinimumFrameInterval(makeTime(1, 1));
    configuration.setCapturesAudio(true);
    configuration.setSampleRate(captureSampleRate);
    configuration.setChannelCount(captureChannelCount);
    configuration.setExcludesCurrentProcessAudio(true);

    // 5. Output folder, with every missing folder above it. A relative path
    // whose working directory is gone has no folder to make.
    if (const auto& unusable = outputURL.unusableReason()) return *unusable;
    FileManager& files = *services_.fileManager;
    if (Status failed = files.createDirectory(outputURL.deletingLastPathComponent(), true))
        return failed;

    // 6. Old file. Only a file or a link is replaced: a named pipe, a device
    // or a socket there is someone else's and ends the start. A failed
    // removal is not a reason to stop: the writer's own creation reports a
    // location that cannot be used.
    if (files.fileExistsAtPath(outputURL.pathString())) {
        if (Status refused = files.checkReplaceable(outputURL)) return refused;
        (void)files.removeItem(outputURL);
    }

    // 7. Writer.
    auto writer = services_.mediaWriter->makeAssetWriter(outputURL, FileType::coreAudioFormat);
    if (!writer) return writer.error();
    assetWriter = *writer;

    // 8–9. Audio input in the file's format, fed in real time.
    auto input = services_.mediaWriter->makeAssetWriterInput(MediaType::audio, makeOutputSettings());
    input->setExpectsMediaDataInRealTime(true);

    // 10–11. Input added.
    if (!assetWriter->canAddInput(*input)) return sessionError(SessionErrorCode::inputRejected);
    assetWriter->addInput(input);
    audioInput = std::move(input);

    // 12. Stream, published complete: the lock orders the writer and input
    // before it for whoever sees the stream.
    auto newStream = services_.captureService->makeStream(filter, configuration, weak_from_this());
    publishStream(newStream);

    // 13–14. Outputs: audio first, then the screen.
    if (Status failed = newStream->addStreamOutput(weak_from_this(), StreamOutputType::audio, audioQueue))
        return failed;
    if (Status failed = newStream->addStreamOutput(weak_from_this(), StreamOutputType::screen, videoQueue))
        return failed;

    // 15. Capture start.
    OneShot<Status> startAnswer;
    newStream->startCapture([set = startAnswer.setter()](Status error) { set(std::move(error)); });
    return startAnswer.wait();
}

void AudioCapture::streamDidOutputSampleBuffer(Stream&, const SampleBuffer& buffer,
                                               StreamOutputType type)
{
    if (type != StreamOutputType::audio) return;
    if (!sampleBufferDataIsReady(buffer)) return;
    if (!audioInput) return;
    if (!assetWriter) return;

    if (!started) {
        const CMTime startTime = sampleBufferGetPresentationTimeStamp(buffer);
        if (!assetWriter->startWriting()) {
            host_.efprint("ERROR: startWriting failed: " + describe(assetWriter->error()));
            host_.exit(3);
            return;
        }
        assetWriter->startSessionAtSourceTime(startTime);
        started = true;
    }

    // Never wait for the writer: a buffer it cannot take now is dropped, and
    // the writer's timeline turns the gap into silence.
    if (audioInput->isReadyForMoreMediaData()) {
        if (!audioInput->appendSampleBuffer(buffer))
            host_.efprint("ERROR: append failed: " + describe(assetWriter->error()));
    }

    if (!readySignalled) {
        readySignalled = true;
        host_.oprint("READY");
    }
}

void AudioCapture::streamDidStopWithError(Stream&, const Error& error)
{
    host_.efprint("ERROR: stream stopped: " + error.localizedDescription());
}

void AudioCapture::publishStream(std::shared_ptr<Stream> newStream)
{
    std::lock_guard lock(streamMutex_);
    stream_ = std::move(newStream);
}

std::shared_ptr<Stream> AudioCapture::currentStream() const
{
    std::lock_guard lock(streamMutex_);
    return stream_;
}

bool AudioCapture::claimStartFailure()
{
    StartRace seen = StartRace::undecided;
    return startRace_.compare_exchange_strong(seen, StartRace::startFailed) || seen == StartRace::startFailed;
}

void AudioCapture::stop(std::function<void()> completion)
{
    StartRace seen = StartRace::undecided;
    if (!startRace_.compare_exchange_strong(seen, StartRace::stopRequested) && seen == StartRace::startFailed)
        return;  // the start task is reporting its failure and ending the process

    const std::shared_ptr<Stream> current = currentStream();
    if (!current) {
        completion();
        return;
    }

    if (stopIssued_.exchange(true)) {
        // A stop is under way or done: wait for it instead of finishing the
        // file a second time.
        audioQueue->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
            if (self->stopCompleted_)
                completion();
            else
                self->stopWaiters_.push_back(std::move(completion));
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
    stopCompleted_ = true;
    auto waiters = std::move(stopWaiters_);
    stopWaiters_.clear();
    for (auto& waiter : waiters) waiter();
}

} // namespace tambrel
