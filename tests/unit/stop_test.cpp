// Stopping: the phases of a stop, their order against the writer and the
// audio queue, repeated requests, and a stream that stopped by itself.
#include "app/process.h"
#include "tests/unit/session_fixture.h"

#include <atomic>

namespace tambrel::testing {
namespace {

// Counts completions and logs them among the service calls.
struct CompletionProbe {
    // The platform's own log, so completions and service calls share one order.
    std::shared_ptr<CallLog> log;
    // Shared because the closures may outlive the probe, and atomic because a completion may run
    // on another thread than the test's.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::function<void()> make(std::string name = "completion")
    {
        // Captures copies of the pointers rather than this, so the closure stays valid once the
        // probe is gone.
        return [log = log, calls = calls, name] {
            // Counts before logging: a test that waits for the log entry and then reads the count
            // finds it already raised.
            ++*calls;
            log->add(name);
        };
    }
};

class Stop : public SessionTest {
protected:
    CompletionProbe probe() { return CompletionProbe{platform.log}; }
    // Returns the log from the first such entry to the end, that entry included. If it was never
    // logged the result is empty, so a comparison fails without reading past the end.
    std::vector<std::string> callsAfter(const std::string& first)
    {
        auto calls = platform.log->calls();
        auto at = std::find(calls.begin(), calls.end(), first);
        return {at, calls.end()};
    }
};

// No start means no stream, so the completion runs inside stop() and the test needs no wait.
TEST_F(Stop, WithoutAStreamCompletesBeforeReturningAndCallsNothing)
{
    makeSession();
    auto done = probe();
    session->stop(done.make());
    EXPECT_EQ(*done.calls, 1);
    EXPECT_EQ(platform.log->calls(), std::vector<std::string>{"completion"});
}

// No buffer is delivered here, and that alone decides that finishWriting is left out while
// markAsFinished still happens.
TEST_F(Stop, WithoutAudioMarksTheInputFinishedButFinishesNoFile)
{
    startRecording();
    auto done = probe();
    session->stop(done.make());
    ASSERT_TRUE(platform.log->waitFor("completion"));
    EXPECT_EQ(callsAfter("stopCapture"), (std::vector<std::string>{"stopCapture", "stopCapture completion",
                                                                   "markAsFinished", "completion"}));
}

struct StopErrorCase {
    const char* name;
    std::optional<Error> stopError;
    friend void PrintTo(const StopErrorCase& c, std::ostream* os) { *os << c.name; }
};

class StopWithAudio : public Stop, public ::testing::WithParamInterface<StopErrorCase> {};

// Both rows expect the same calls: an error from stopping the stream neither skips the finishing
// steps nor reaches the error output.
TEST_P(StopWithAudio, FinishesTheFileBeforeCompleting)
{
    platform.captureService->stream->stopError = GetParam().stopError;
    // Holding the writer's answer opens a gap between finishWriting and its completion in which
    // the test can look.
    platform.mediaWriter->writer->finishAnswer = Answer::silent;
    startRecording();
    deliverAudio(0);
    auto done = probe();
    session->stop(done.make());
    ASSERT_TRUE(platform.log->waitFor("finishWriting"));
    // Lets whatever is queued run first, so a completion sent too early would already be counted
    // on the next line.
    platform.captureService->stream->drainAudioQueue();
    EXPECT_EQ(*done.calls, 0); // not before the writer says it has finished

    ASSERT_TRUE(platform.mediaWriter->writer->fireHeldFinish());
    // Read without waiting: the session's completion runs within the firing of the held answer.
    EXPECT_EQ(callsAfter("stopCapture"),
              (std::vector<std::string>{"stopCapture", "stopCapture completion", "markAsFinished",
                                        "finishWriting", "finishWriting completion", "completion"}));
    EXPECT_EQ(*done.calls, 1);
    // Nothing was cleared, and a failed stop was not reported.
    EXPECT_TRUE(session->hasStream() && session->hasAssetWriter() && session->hasAudioInput());
    EXPECT_TRUE(recorded.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(StopErrors, StopWithAudio,
                         ::testing::Values(StopErrorCase{"clean", std::nullopt},
                                           StopErrorCase{"failed", Error{"fake", 9, "stop failed"}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Stop, BuffersHandedOverBeforeTheStopAreAppendedBeforeTheFinish)
{
    startRecording();
    auto& stream = *platform.captureService->stream;
    // Hold the audio queue so buffers and the finishing step pile up behind it.
    std::atomic<bool> release{false};
    // Occupies the audio queue until release is set, so whatever is queued later has to line up
    // behind this block.
    stream.audioQueue()->async([&] {
        while (!release)
            std::this_thread::yield();
    });
    for (int i = 0; i < 3; ++i) {
        OwnedBuffer buffer;
        // Start times of 0, 480 and 960 at 48,000 per second: 0, 10 and 20 ms.
        buffer.buffer().presentationTimeStamp = makeTime(i * 480, 48000);
        stream.deliver(buffer);
    }
    auto done = probe();
    session->stop(done.make());
    // The stream has stopped while the queue is still held, so all three buffers are waiting at
    // this point. Only then is the queue let go.
    ASSERT_TRUE(platform.log->waitFor("stopCapture completion"));
    release = true;
    ASSERT_TRUE(platform.log->waitFor("completion"));

    const auto tail = callsAfter("appendSampleBuffer");
    // All three were appended; stopping drops none of them.
    EXPECT_EQ(std::count(tail.begin(), tail.end(), "appendSampleBuffer"), 3);
    const auto finish = std::find(tail.begin(), tail.end(), "markAsFinished");
    // Searches from markAsFinished onward: an input marked as finished must get no more samples.
    EXPECT_EQ(std::find(finish, tail.end(), "appendSampleBuffer"), tail.end());
}

TEST_F(Stop, RepeatedRequestsWaitForTheFirstAndFinishOnce)
{
    // Keeps the first stop pending, so the second request arrives in the middle of it.
    platform.captureService->stream->stopAnswer = Answer::silent;
    startRecording();
    deliverAudio(0);
    auto first = probe();
    auto second = probe();
    session->stop(first.make("first completion"));
    session->stop(second.make("second completion"));
    platform.captureService->stream->drainAudioQueue();
    EXPECT_EQ(*first.calls + *second.calls, 0);

    // One answer from the stream completes both requests, the first before the second, which is
    // why waiting for the second is enough.
    ASSERT_TRUE(platform.captureService->stream->fireHeldStop());
    ASSERT_TRUE(platform.log->waitFor("second completion"));
    EXPECT_EQ(*first.calls, 1);
    EXPECT_EQ(*second.calls, 1);

    // A request after the stop has completed completes too, doing nothing new.
    auto third = probe();
    session->stop(third.make("third completion"));
    ASSERT_TRUE(platform.log->waitFor("third completion"));
    // Three requests, yet each step on the stream and the writer ran once.
    EXPECT_EQ(platform.log->count("stopCapture"), 1u);
    EXPECT_EQ(platform.log->count("markAsFinished"), 1u);
    EXPECT_EQ(platform.log->count("finishWriting"), 1u);
}

TEST_F(Stop, ASessionGoneBeforeTheStopCompletesTouchesNothing)
{
    platform.captureService->stream->stopAnswer = Answer::silent;
    startRecording();
    deliverAudio(0);
    auto done = probe();
    session->stop(done.make());
    // Empties the queue first, so no block left there can hold the session or append after it is
    // gone.
    platform.captureService->stream->drainAudioQueue();
    std::weak_ptr<AudioCapture> weak = session;
    session.reset();
    ASSERT_TRUE(weak.expired()); // a pending stop does not keep the session

    ASSERT_TRUE(platform.captureService->stream->fireHeldStop());
    // The caller is still told, exactly once, even though there is no session left to finish the
    // file.
    EXPECT_EQ(*done.calls, 1);
    EXPECT_EQ(platform.log->count("markAsFinished"), 0u);
    EXPECT_EQ(platform.log->count("finishWriting"), 0u);
}

TEST_F(Stop, AStreamThatStoppedByItselfIsReportedOnceAndStillFinishes)
{
    startRecording();
    deliverAudio(0);
    platform.captureService->stream->stopByItself(Error{"sound server", 1, "the sound server went away\n"});
    // The report may come from one of the fake's threads; joining them makes sure it has arrived
    // before the errors are read.
    platform.threads->joinAll();
    // Exactly one line, text untouched (its own line feed kept).
    EXPECT_EQ(recorded.errors(),
              std::vector<std::string>{"ERROR: stream stopped: the sound server went away\n"});
    EXPECT_TRUE(recorded.exitStatuses().empty());

    // The stream has already ended, but a later stop still goes through every phase, so the audio
    // received so far gets finished.
    auto done = probe();
    session->stop(done.make());
    ASSERT_TRUE(platform.log->waitFor("completion"));
    EXPECT_EQ(callsAfter("stopCapture"),
              (std::vector<std::string>{"stopCapture", "stopCapture completion", "markAsFinished",
                                        "finishWriting", "finishWriting completion", "completion"}));
}

// The watchdog is armed before the stop is requested, so a stop call that
// never returns cannot keep it from being armed.
TEST(StopHandler, ArmsTheWatchdogThenRequestsTheStopBothExitingWithZero)
{
    std::vector<std::string> events;
    std::function<void()> sessionCompletion, watchdog;
    runStopHandler(StopActions{
        [&](std::function<void()> completion) {
            events.push_back("stop");
            sessionCompletion = std::move(completion);
        },
        [&](std::function<void()> work) {
            events.push_back("watchdog armed");
            watchdog = std::move(work);
        },
        [&](int status) { events.push_back("exit " + std::to_string(status)); },
    });
    EXPECT_EQ(events, (std::vector<std::string>{"watchdog armed", "stop"}));
    // Whichever comes first would end a real process. Here exit only records, so both paths can be
    // seen to give status 0.
    sessionCompletion();
    watchdog();
    EXPECT_EQ(events, (std::vector<std::string>{"watchdog armed", "stop", "exit 0", "exit 0"}));
    EXPECT_DOUBLE_EQ(exitWatchdogDelay.count(), 5.0);
}

} // namespace
} // namespace tambrel::testing
