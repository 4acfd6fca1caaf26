// A scripted stand-in for the media services: every operation answers as the
// test says (success, an error, or silence), every call is logged in order,
// and the test drives buffers, stops and completions by hand. It also checks
// the order the services' contracts demand (no append after markAsFinished,
// no second startWriting, no buffer after the stop completion, ...) and
// records each breach, so a session test can assert there was none.
#pragma once

#include "platform/media_services.h"
#include "tests/support/owned_buffer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tambrel::testing {

// How an asynchronous operation answers.
enum class Answer {
    succeed, // completes at once on a thread of the fake's own
    fail,    // completes at once on that thread, with the scripted error
    silent,  // holds the completion; the test may fire it later (a
             // held capture start fails when the stream is asked to stop)
};

// Calls in the order they happened, from any thread.
class CallLog {
public:
    // Runs on the calling thread before each call is logged, so it can hold
    // the call there; set before any call is made.
    std::function<void(const std::string& call)> onCall;

    void add(std::string call);
    std::vector<std::string> calls() const;
    std::size_t count(const std::string& call) const;
    // Waits until `call` has been logged `times` times, or the deadline.
    bool waitFor(const std::string& call, std::size_t times = 1,
                 std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;

    // Breaches of a service contract, in the order they happened.
    void violation(std::string what);
    std::vector<std::string> violations() const;

private:
    mutable std::mutex mutex_; // guards calls_ and violations_
    std::vector<std::string> calls_;
    std::vector<std::string> violations_;
};

// Runs completions on threads of its own, like a platform would; joins them
// when destroyed.
class CompletionThreads {
public:
    ~CompletionThreads() { joinAll(); }
    void run(std::function<void()> work);
    // Joins every thread but the caller's own.
    void joinAll();

private:
    std::mutex mutex_; // guards threads_
    std::vector<std::thread> threads_;
};

class FakeStream final : public Stream {
public:
    FakeStream(std::shared_ptr<CallLog> log, std::shared_ptr<CompletionThreads> threads)
        : log_(std::move(log)), threads_(std::move(threads))
    {
    }

    // Script.
    Status audioOutputResult;
    Status screenOutputResult;
    Answer startAnswer = Answer::succeed;
    Error startError{"fake", 15, "capture could not start"};
    Answer stopAnswer = Answer::succeed;
    std::optional<Error> stopError; // sent with a succeeding stop when set
    // Hooks for a driver that feeds buffers by itself: called on the thread
    // that completes the start just before the completion, and at the start
    // of stopCapture (which waits for it, so no buffer follows the stop).
    std::function<void()> onStarted;
    std::function<void()> onStopRequested;

    Status addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                           std::shared_ptr<SerialQueue> queue) override;
    void startCapture(CaptureCompletion completion) override;
    void stopCapture(CaptureCompletion completion) override;

    // Driving. Buffers go to the queue registered for their type.
    void deliver(OwnedBuffer buffer, StreamOutputType type = StreamOutputType::audio);
    // Waits until everything posted to the audio queue so far has run.
    void drainAudioQueue();
    // Reports a stop by itself to the delegate, from a thread of the fake.
    void stopByItself(Error error);
    // Fires the oldest held stop completion.
    bool fireHeldStop(Status error = std::nullopt);

    std::weak_ptr<StreamDelegate> delegate;
    const std::shared_ptr<SerialQueue>& audioQueue() const { return audioQueue_; }

private:
    std::shared_ptr<CallLog> log_;
    std::shared_ptr<CompletionThreads> threads_;
    std::mutex mutex_; // guards everything below
    std::weak_ptr<StreamOutput> audioOutput_, screenOutput_;
    std::shared_ptr<SerialQueue> audioQueue_, screenQueue_;
    std::deque<CaptureCompletion> heldStops_;
    bool started_ = false;
    bool stopCompleted_ = false; // a stop completion has been handed over
    // Like the real service, a stop ends the stream for good: a held start
    // fails, and later outputs and starts are refused.
    bool stopRequested_ = false;
    CaptureCompletion heldStart_;
};

class FakeCaptureService final : public CaptureService {
public:
    FakeCaptureService(std::shared_ptr<CallLog> log, std::shared_ptr<CompletionThreads> threads)
        : log_(log), threads_(threads), stream(std::make_shared<FakeStream>(log, threads))
    {
    }

    Answer contentAnswer = Answer::succeed;
    ShareableContent content{{Display{"out", "Output", "out.monitor", true}}};
    Error contentError{"fake", 7, "content unavailable"};

    void getShareableContent(ShareableContentCompletion completion) override;
    std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       std::weak_ptr<StreamDelegate> delegate) override;

    // What the session asked for.
    std::optional<ContentFilter> filter;
    std::optional<StreamConfiguration> configuration;
    ShareableContentCompletion heldContent;

private:
    std::shared_ptr<CallLog> log_;
    std::shared_ptr<CompletionThreads> threads_;

public:
    const std::shared_ptr<FakeStream> stream;
};

// A capture service whose server comes and goes, for what survives a
// restart: every content request and every new stream answers from the
// script of the moment, which the test may change at any time. Every
// stream it made is kept, in order; each logs "startCapture answered" once
// its start's completion has returned.
class FakeRestartingService final : public CaptureService {
public:
    FakeRestartingService(std::shared_ptr<CallLog> log, std::shared_ptr<CompletionThreads> threads)
        : log_(std::move(log)), threads_(std::move(threads))
    {
    }

    // Script. Down: content requests fail with the error. Up: they list the
    // outputs given (none is a server with only a microphone).
    void serverDown(Error why = Error{"fake", 7, "connection refused"});
    void serverUp(std::vector<Display> outputs = {Display{"out", "Output", "out.monitor", true}});
    // How streams made from now on answer their start.
    void startStreamsWith(Answer answer);

    void getShareableContent(ShareableContentCompletion completion) override;
    std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       std::weak_ptr<StreamDelegate> delegate) override;

    std::size_t streamCount() const;
    // The i-th stream made, and the output it was made for; waits up to 5 s for it.
    std::shared_ptr<FakeStream> stream(std::size_t i) const;
    std::optional<Display> displayOf(std::size_t i) const;

private:
    std::shared_ptr<CallLog> log_;
    std::shared_ptr<CompletionThreads> threads_;
    mutable std::mutex mutex_; // guards everything below
    std::optional<Error> down_;
    std::vector<Display> outputs_{Display{"out", "Output", "out.monitor", true}};
    Answer startAnswer_ = Answer::succeed;
    std::vector<std::shared_ptr<FakeStream>> streams_;
    std::vector<Display> displays_;
};

class FakeWriter;

class FakeInput final : public AssetWriterInput {
public:
    FakeInput(std::shared_ptr<CallLog> log, std::shared_ptr<FakeWriter> writer,
              AudioOutputSettings outputSettings)
        : settings(outputSettings), log_(std::move(log)), writer_(std::move(writer))
    {
    }

    // Script: readiness answers in turn (the last repeats); append results too.
    std::vector<bool> readiness{true};
    std::vector<bool> appendResults{true};

    void setExpectsMediaDataInRealTime(bool realTime) override;
    bool isReadyForMoreMediaData() const override;
    bool appendSampleBuffer(const SampleBuffer& buffer) override;
    void markAsFinished() override;

    const AudioOutputSettings settings;
    bool realTime = false;
    // Presentation times of the buffers appended (audio queue only while
    // recording; read by the test after draining).
    std::vector<CMTime> appended;

private:
    std::shared_ptr<CallLog> log_;
    const std::shared_ptr<FakeWriter> writer_;
    mutable std::size_t readinessAsked_ = 0;
    std::size_t appendsTried_ = 0;
    // For the contract checks; atomic: the session may break the order from
    // any thread, and that is what is checked.
    mutable std::atomic<bool> lastReady_{false};
    std::atomic<bool> finished_{false};
    std::atomic<int> appending_{0};
};

class FakeWriter final : public AssetWriter {
public:
    FakeWriter(std::shared_ptr<CallLog> log, std::shared_ptr<CompletionThreads> threads)
        : log_(std::move(log)), threads_(std::move(threads))
    {
    }

    bool canAddInputResult = true;
    bool startWritingResult = true;
    std::optional<Error> errorValue;
    Answer finishAnswer = Answer::succeed;

    bool canAddInput(const AssetWriterInput& input) const override;
    void addInput(std::shared_ptr<AssetWriterInput> input) override;
    bool startWriting() override;
    void startSessionAtSourceTime(CMTime startTime) override;
    std::optional<Error> error() const override;
    void finishWriting(std::function<void()> completion) override;

    std::optional<CMTime> sessionStart;
    bool fireHeldFinish();

    // The writer's state as its input checks it (any thread).
    std::atomic<bool> inputAdded{false};
    std::atomic<bool> writing{false};
    std::atomic<bool> sessionStarted{false};
    std::atomic<bool> finishCalled{false};
    std::atomic<bool> inputFinished{false};
    std::atomic<int> appendsUnderWay{0};

private:
    std::shared_ptr<CallLog> log_;
    std::shared_ptr<CompletionThreads> threads_;
    std::mutex mutex_; // guards heldFinishes_
    std::deque<std::function<void()>> heldFinishes_;
};

class FakeMediaWriter final : public MediaWriterFactory {
public:
    FakeMediaWriter(std::shared_ptr<CallLog> log, std::shared_ptr<CompletionThreads> threads)
        : log_(log), writer(std::make_shared<FakeWriter>(log, threads))
    {
    }

    std::optional<Error> creationError;

    Result<std::shared_ptr<AssetWriter>> makeAssetWriter(const URL& outputURL, FileType fileType) override;
    std::shared_ptr<AssetWriterInput> makeAssetWriterInput(MediaType mediaType,
                                                           const AudioOutputSettings& settings) override;

    std::optional<URL> writerURL;
    std::shared_ptr<FakeInput> input;

private:
    std::shared_ptr<CallLog> log_;

public:
    const std::shared_ptr<FakeWriter> writer;
};

// Everything together, with the real POSIX file manager (tests look at the
// disk) logging through to the call log.
struct FakePlatform {
    FakePlatform();
    MediaServices services() const;

    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<CompletionThreads> threads = std::make_shared<CompletionThreads>();
    std::shared_ptr<FakeCaptureService> captureService;
    std::shared_ptr<FakeMediaWriter> mediaWriter;
    std::shared_ptr<FileManager> fileManager;
};

} // namespace tambrel::testing
