/*
 * Scripts the media services for session tests: a call on a fake is logged, checked against the
 * order its contract demands, and then answered as the test's script says. Immediate answers run
 * on threads from one shared CompletionThreads, while silent ones are parked until the test fires
 * them or, for a capture start, until a stop fails them. The fakes share one CallLog, so calls to
 * the stream, writer, input and file manager land in a single sequence. A breach of order is
 * recorded as a violation and the call still goes on, so the test asserts afterwards that none was
 * recorded. Callbacks are invoked with the fakes' own mutexes released, because they may call back
 * in.
 */
#include "tests/unit/fake_platform.h"

#include "platform/posix_file_manager.h"
#include "tests/support/wait.h"

#include <algorithm>

namespace tambrel::testing {

// --- CallLog -----------------------------------------------------------------

void CallLog::add(std::string call)
{
    // The hook runs before the lock is taken, as it may block or read this log, and mutex_ is not
    // recursive. While it holds a call, that call is not yet in calls_, so count() and waitFor()
    // do not see it.
    if (onCall) onCall(call);
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
}

std::vector<std::string> CallLog::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t CallLog::count(const std::string& call) const
{
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
}

bool CallLog::waitFor(const std::string& call, std::size_t times, std::chrono::milliseconds deadline) const
{
    // The qualifier is needed: a plain waitFor would find this member instead of the helper.
    // count() locks for itself, so calls can still be logged between two checks.
    return testing::waitFor([&] { return count(call) >= times; }, deadline);
}

void CallLog::violation(std::string what)
{
    // Unlike add(), this runs no hook, so a fake may report a breach while holding its own mutex
    // without a hook calling back into it.
    std::lock_guard lock(mutex_);
    violations_.push_back(std::move(what));
}

std::vector<std::string> CallLog::violations() const
{
    std::lock_guard lock(mutex_);
    return violations_;
}

// --- CompletionThreads -------------------------------------------------------

void CompletionThreads::run(std::function<void()> work)
{
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(work));
}

void CompletionThreads::joinAll()
{
    // The threads are taken out under the lock and joined without it, since a thread being joined
    // may itself call run(), which needs the same mutex. Threads started after the swap are left
    // for the next joinAll().
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& thread : threads) {
        // A thread cannot join itself, which happens when joinAll() is reached from within a
        // completion. It is detached instead, because destroying a std::thread that is still
        // joinable ends the process.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else if (thread.joinable())
            thread.join();
    }
}

// --- FakeStream --------------------------------------------------------------

Status FakeStream::addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                   std::shared_ptr<SerialQueue> queue)
{
    const bool audio = type == StreamOutputType::audio;
    log_->add(audio ? "addStreamOutput(audio)" : "addStreamOutput(screen)");
    const Status& result = audio ? audioOutputResult : screenOutputResult;
    // A scripted refusal comes before the order checks and stores nothing, so the stream stays as
    // it was.
    if (result) return result;
    std::lock_guard lock(mutex_);
    // Adding an output late is only recorded as a breach and the output is still registered; after
    // a stop request it is refused as well.
    if (started_) log_->violation("addStreamOutput after startCapture");
    // As the real service: a stream asked to stop takes nothing more.
    if (stopRequested_) return Error{"fake", 16, "Stream outputs must be added before the capture starts"};
    (audio ? audioOutput_ : screenOutput_) = std::move(output);
    (audio ? audioQueue_ : screenQueue_) = std::move(queue);
    return std::nullopt;
}

void FakeStream::startCapture(CaptureCompletion completion)
{
    log_->add("startCapture");
    bool alreadyStopped = false;
    {
        std::lock_guard lock(mutex_);
        if (started_) log_->violation("startCapture twice");
        started_ = true;
        // A start after a stop request is not held even when the script says silent, since the
        // stop that would have failed it has already passed.
        alreadyStopped = stopRequested_;
        if (!alreadyStopped && startAnswer == Answer::silent) {
            heldStart_ = std::move(completion);
            return;
        }
    }
    // An earlier stop outranks the script: with stopRequested_ set and startAnswer at succeed, the
    // answer is still error 16. Answer::silent gets this far only in that case.
    Status answer = alreadyStopped                ? Status(Error{"fake", 16, "The capture has already ended"})
                    : startAnswer == Answer::fail ? Status(startError)
                                                  : std::nullopt;
    // The task uses the stream through a plain this, so the stream must stay alive until the task
    // has run. onStarted is skipped when the start fails.
    threads_->run([this, completion = std::move(completion), answer] {
        if (!answer && onStarted) onStarted();
        completion(answer);
    });
}

void FakeStream::stopCapture(CaptureCompletion completion)
{
    log_->add("stopCapture");
    CaptureCompletion start;
    {
        // Before the hook, which may let a held start sequence go on: it
        // must find the stream stopped.
        std::lock_guard lock(mutex_);
        if (stopRequested_) log_->violation("stopCapture twice");
        stopRequested_ = true;
        start = std::move(heldStart_);
        // Moving from a callable does not promise to leave it empty, so it is cleared by hand;
        // otherwise a second stop could answer the same start again.
        heldStart_ = nullptr;
    }
    // Called without the lock so that the hook can still use the stream. stopCompleted_ is false
    // at this point, so buffers delivered from the hook are no breach.
    if (onStopRequested) onStopRequested();
    // As the real service: a start still under way fails, before the stop completes.
    if (start)
        threads_->run([start = std::move(start)] {
            start(Error{"fake", 16, "The capture was stopped before it started"});
        });
    // A silent stop ignores stopError; the error is whatever the test passes to fireHeldStop().
    // Held stops queue up, so a repeated stop keeps its own completion.
    if (stopAnswer == Answer::silent) {
        std::lock_guard lock(mutex_);
        heldStops_.push_back(std::move(completion));
        return;
    }
    // A set stopError is sent even when stopAnswer is succeed. With fail and no stopError, the
    // answer is the default error 9.
    Status answer = stopAnswer == Answer::fail || stopError
                        ? Status(stopError.value_or(Error{"fake", 9, "stop failed"}))
                        : std::nullopt;
    threads_->run([this, completion = std::move(completion), answer] {
        {
            // Set before the completion runs, so a buffer delivered from inside the completion
            // already counts as too late. A stop that fails sets it too.
            std::lock_guard lock(mutex_);
            stopCompleted_ = true;
        }
        log_->add("stopCapture completion");
        completion(answer);
    });
}

// Returns false when no stop is held. The completion runs on the caller's thread, not on one of
// the fake's, and has returned by the time this does.
bool FakeStream::fireHeldStop(Status error)
{
    CaptureCompletion completion;
    {
        std::lock_guard lock(mutex_);
        if (heldStops_.empty()) return false;
        completion = std::move(heldStops_.front());
        heldStops_.pop_front();
        stopCompleted_ = true;
    }
    log_->add("stopCapture completion");
    // Run after the lock is released, as the completion may call the stream again.
    completion(std::move(error));
    return true;
}

void FakeStream::deliver(OwnedBuffer buffer, StreamOutputType type)
{
    std::weak_ptr<StreamOutput> output;
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(mutex_);
        const bool toScreen = type == StreamOutputType::screen;
        output = toScreen ? screenOutput_ : audioOutput_;
        queue = toScreen ? screenQueue_ : audioQueue_;
        // The service's own promise, which the session relies on: every
        // buffer is handed to its queue before the stop completes.
        if (stopCompleted_) log_->violation("buffer handed over after the stop completion");
    }
    // With no output registered for this type, the buffer is dropped without a record.
    if (!queue) return;
    // The task owns the buffer until it has run. The receiver is locked only then, so one
    // destroyed in the meantime is skipped rather than kept alive by the queue.
    queue->async([this, output, buffer = std::move(buffer), type] {
        if (auto receiver = output.lock()) receiver->streamDidOutputSampleBuffer(*this, buffer.get(), type);
    });
}

// Must not be called from the audio queue itself, where it would wait for a marker queued behind
// it. Returns at once if no audio output was added.
void FakeStream::drainAudioQueue()
{
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(mutex_);
        queue = audioQueue_;
    }
    if (!queue) return;
    // Twice: work that the first round posted behind itself runs too.
    for (int round = 0; round < 2; ++round) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        queue->async([&] {
            // The lock is held through notify_all because m and cv live on the waiter's stack: the
            // waiter cannot leave the round and destroy them before this task releases m.
            std::lock_guard lock(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    }
}

// Changes none of the stream's own flags and logs nothing, so a later stopCapture is treated as
// the first one. Nothing happens if the delegate is gone.
void FakeStream::stopByItself(Error error)
{
    threads_->run([this, error = std::move(error)] {
        if (auto receiver = delegate.lock()) receiver->streamDidStopWithError(*this, error);
    });
}

// --- FakeCaptureService --------------------------------------------------------

void FakeCaptureService::getShareableContent(ShareableContentCompletion completion)
{
    log_->add("getShareableContent");
    switch (contentAnswer) {
    case Answer::silent:
        // Held without a deadline: the test calls heldContent itself, on a thread of its choosing.
        heldContent = std::move(completion);
        return;
    case Answer::fail:
        // Content and error are copied when the request is made, so the test may change the script
        // afterwards without altering this answer.
        threads_->run([completion = std::move(completion), error = contentError, content = content] {
            completion(content, error); // content alongside an error must not be used
        });
        return;
    case Answer::succeed:
        threads_->run(
            [completion = std::move(completion), content = content] { completion(content, std::nullopt); });
        return;
    }
}

// Hands out the one stream built in the constructor, which lets a test script it before the
// session asks. A further call replaces the filter, configuration and delegate, but the stream
// keeps its started and stopped state.
std::shared_ptr<Stream> FakeCaptureService::makeStream(const ContentFilter& f, const StreamConfiguration& c,
                                                       std::weak_ptr<StreamDelegate> d)
{
    log_->add("makeStream");
    filter = f;
    configuration = c;
    stream->delegate = std::move(d);
    return stream;
}

// --- FakeRestartingService ----------------------------------------------------

void FakeRestartingService::serverDown(Error why)
{
    std::lock_guard lock(mutex_);
    down_ = std::move(why);
}

void FakeRestartingService::serverUp(std::vector<Display> outputs)
{
    std::lock_guard lock(mutex_);
    // down_ decides the answer, so it must be cleared; while it is set, outputs_ is kept but not
    // reported.
    down_.reset();
    outputs_ = std::move(outputs);
}

void FakeRestartingService::startStreamsWith(Answer answer)
{
    std::lock_guard lock(mutex_);
    startAnswer_ = answer;
}

void FakeRestartingService::getShareableContent(ShareableContentCompletion completion)
{
    // Logged before the script is read and without the lock, so an onCall hook can bring the
    // server down or up and this very request will answer accordingly.
    log_->add("getShareableContent");
    std::optional<Error> down;
    ShareableContent content;
    {
        // Both values are taken under one lock, so the answer reflects a single moment even if the
        // script changes before the thread runs.
        std::lock_guard lock(mutex_);
        down = down_;
        content.displays = outputs_;
    }
    threads_->run([completion = std::move(completion), down = std::move(down), content = std::move(content)] {
        if (down)
            completion(std::nullopt, *down);
        else
            completion(content, std::nullopt);
    });
}

namespace {

// A fake stream that also logs "startCapture answered" once its start's
// completion has returned, so that a test knows the answer has been taken.
class AnsweringStream final : public Stream {
public:
    AnsweringStream(std::shared_ptr<FakeStream> fake, std::shared_ptr<CallLog> log)
        : fake_(std::move(fake)), log_(std::move(log))
    {
    }
    Status addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                           std::shared_ptr<SerialQueue> queue) override
    {
        return fake_->addStreamOutput(std::move(output), type, std::move(queue));
    }
    void startCapture(CaptureCompletion completion) override
    {
        // The log is captured by shared pointer, so the wrapper itself may be gone when the answer
        // comes. A silent start logs nothing here until a stop fails it.
        fake_->startCapture([completion = std::move(completion), log = log_](Status status) {
            completion(std::move(status));
            log->add("startCapture answered");
        });
    }
    void stopCapture(CaptureCompletion completion) override { fake_->stopCapture(std::move(completion)); }

private:
    const std::shared_ptr<FakeStream> fake_;
    const std::shared_ptr<CallLog> log_;
};

} // namespace

// Each call makes a FakeStream, kept for the test to drive, and returns a wrapper that forwards to
// it. Callbacks pass the inner FakeStream as their stream, so its address differs from that of the
// object returned here.
std::shared_ptr<Stream> FakeRestartingService::makeStream(const ContentFilter& filter,
                                                          const StreamConfiguration&,
                                                          std::weak_ptr<StreamDelegate> delegate)
{
    log_->add("makeStream");
    auto made = std::make_shared<FakeStream>(log_, threads_);
    made->delegate = std::move(delegate);
    // Stream and display are appended under one lock, so index i means the same stream in stream()
    // and displayOf(). The start answer is fixed here; later script changes affect later streams.
    std::lock_guard lock(mutex_);
    made->startAnswer = startAnswer_;
    streams_.push_back(made);
    displays_.push_back(filter.display);
    return std::make_shared<AnsweringStream>(made, log_);
}

std::size_t FakeRestartingService::streamCount() const
{
    std::lock_guard lock(mutex_);
    return streams_.size();
}

std::shared_ptr<FakeStream> FakeRestartingService::stream(std::size_t i) const
{
    // The result of the wait is not needed: the index is checked again under the lock, giving null
    // after a timeout. Streams are never removed, so one that was seen stays.
    testing::waitFor([&] { return streamCount() > i; }, std::chrono::seconds(5));
    std::lock_guard lock(mutex_);
    return i < streams_.size() ? streams_[i] : nullptr;
}

std::optional<Display> FakeRestartingService::displayOf(std::size_t i) const
{
    std::lock_guard lock(mutex_);
    // Does not wait, unlike stream(): it gives nullopt until the i-th stream has been made.
    if (i >= displays_.size()) return std::nullopt;
    return displays_[i];
}

// --- Writer --------------------------------------------------------------------

void FakeInput::setExpectsMediaDataInRealTime(bool value)
{
    log_->add("setExpectsMediaDataInRealTime");
    realTime = value;
}

bool FakeInput::isReadyForMoreMediaData() const
{
    // The index stops at the last entry: {false, true} answers false, true, true and so on. The
    // list must not be empty, as size() - 1 would wrap around.
    const bool ready = readiness[std::min(readinessAsked_, readiness.size() - 1)];
    ++readinessAsked_;
    lastReady_ = ready;
    return ready;
}

bool FakeInput::appendSampleBuffer(const SampleBuffer& buffer)
{
    log_->add("appendSampleBuffer");
    // fetch_add returns the count before this append, so anything but 0 means another is still
    // inside. The writer has a counter of its own, which finishWriting reads to catch an append in
    // progress.
    if (appending_.fetch_add(1) != 0) log_->violation("two appends at once");
    ++writer_->appendsUnderWay;
    if (!writer_->inputAdded) log_->violation("appendSampleBuffer before addInput");
    if (!writer_->writing) log_->violation("appendSampleBuffer before startWriting");
    if (!writer_->sessionStarted) log_->violation("appendSampleBuffer before startSessionAtSourceTime");
    if (finished_) log_->violation("appendSampleBuffer after markAsFinished");
    if (writer_->finishCalled) log_->violation("appendSampleBuffer after finishWriting");
    // The exchange uses up the answer: one true from isReadyForMoreMediaData covers one append,
    // and the next needs a fresh question.
    if (!lastReady_.exchange(false)) log_->violation("appendSampleBuffer without isReadyForMoreMediaData");
    // Steps through its script as readiness does, and a refusal also uses up an entry. With {true,
    // false}, the first buffer is taken and recorded in appended, and later ones are refused.
    const bool taken = appendResults[std::min(appendsTried_, appendResults.size() - 1)];
    ++appendsTried_;
    if (taken) appended.push_back(buffer.presentationTimeStamp);
    --writer_->appendsUnderWay;
    appending_.fetch_sub(1);
    return taken;
}

void FakeInput::markAsFinished()
{
    log_->add("markAsFinished");
    if (finished_.exchange(true)) log_->violation("markAsFinished twice");
    // Told to the writer as well, since finishWriting checks that its input was finished first.
    writer_->inputFinished = true;
}

bool FakeWriter::canAddInput(const AssetWriterInput&) const
{
    log_->add("canAddInput");
    return canAddInputResult;
}

// The input is not kept: it already holds the writer by shared pointer, and storing it here would
// make a cycle that frees neither.
void FakeWriter::addInput(std::shared_ptr<AssetWriterInput>)
{
    log_->add("addInput");
    if (writing) log_->violation("addInput after startWriting");
    if (inputAdded.exchange(true)) log_->violation("addInput twice");
}

bool FakeWriter::startWriting()
{
    log_->add("startWriting");
    if (writing) log_->violation("startWriting twice");
    // After a scripted failure writing stays false, so a later append, session start or finish is
    // recorded as a breach, while another startWriting is not.
    writing = startWritingResult;
    return startWritingResult;
}

void FakeWriter::startSessionAtSourceTime(CMTime startTime)
{
    log_->add("startSessionAtSourceTime");
    if (!writing) log_->violation("startSessionAtSourceTime before startWriting");
    if (sessionStarted.exchange(true)) log_->violation("startSessionAtSourceTime twice");
    sessionStart = startTime;
}

std::optional<Error> FakeWriter::error() const
{
    // finishWriting's completion carries no result, so a failure is reported here. The value is
    // scripted separately from finishAnswer.
    return errorValue;
}

void FakeWriter::finishWriting(std::function<void()> completion)
{
    log_->add("finishWriting");
    if (!writing) log_->violation("finishWriting before startWriting");
    if (!inputFinished) log_->violation("finishWriting before markAsFinished");
    if (appendsUnderWay != 0) log_->violation("finishWriting during an append");
    if (finishCalled.exchange(true)) log_->violation("finishWriting twice");
    // Only silent is told apart; succeed and fail both complete at once, and errorValue makes the
    // difference.
    if (finishAnswer == Answer::silent) {
        std::lock_guard lock(mutex_);
        heldFinishes_.push_back(std::move(completion));
        return;
    }
    threads_->run([log = log_, completion = std::move(completion)] {
        log->add("finishWriting completion");
        completion();
    });
}

bool FakeWriter::fireHeldFinish()
{
    std::function<void()> completion;
    {
        std::lock_guard lock(mutex_);
        if (heldFinishes_.empty()) return false;
        completion = std::move(heldFinishes_.front());
        heldFinishes_.pop_front();
    }
    log_->add("finishWriting completion");
    // Runs on the caller's thread with the lock released, so the completion may use the writer
    // again.
    completion();
    return true;
}

Result<std::shared_ptr<AssetWriter>> FakeMediaWriter::makeAssetWriter(const URL& outputURL, FileType)
{
    log_->add("makeAssetWriter");
    // Recorded even when creation then fails, so a test can check which URL was asked for.
    writerURL = outputURL;
    if (creationError) return *creationError;
    return std::shared_ptr<AssetWriter>(writer);
}

std::shared_ptr<AssetWriterInput> FakeMediaWriter::makeAssetWriterInput(MediaType,
                                                                        const AudioOutputSettings& settings)
{
    log_->add("makeAssetWriterInput");
    // Each call builds a new input, and the member points to the latest. Its readiness and append
    // scripts can therefore be set only after this call, whereas the writer exists from the start.
    input = std::make_shared<FakeInput>(log_, writer, settings);
    return input;
}

// --- FakePlatform ----------------------------------------------------------------

namespace {

// The real file manager, with its calls logged among the others.
class LoggingFileManager final : public FileManager {
public:
    explicit LoggingFileManager(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    Status createDirectory(const URL& url, bool intermediate) override
    {
        // As in the other methods here, the call is logged before it is forwarded, so an onCall
        // hook acts before the disk is touched.
        log_->add("createDirectory");
        return real_.createDirectory(url, intermediate);
    }
    bool fileExistsAtPath(const std::string& path) const override
    {
        log_->add("fileExistsAtPath");
        return real_.fileExistsAtPath(path);
    }
    Status removeItem(const URL& url) override
    {
        log_->add("removeItem");
        return real_.removeItem(url);
    }
    Status checkReplaceable(const URL& url) const override
    {
        log_->add("checkReplaceable");
        return real_.checkReplaceable(url);
    }

private:
    std::shared_ptr<CallLog> log_;
    PosixFileManager real_;
};

} // namespace

// The fakes are built from log and threads, which works because the struct declares those two
// first and members are initialised in declaration order.
FakePlatform::FakePlatform()
    : captureService(std::make_shared<FakeCaptureService>(log, threads)),
      mediaWriter(std::make_shared<FakeMediaWriter>(log, threads)),
      fileManager(std::make_shared<LoggingFileManager>(log))
{
}

MediaServices FakePlatform::services() const
{
    return MediaServices{captureService, mediaWriter, fileManager};
}

} // namespace tambrel::testing
