// A capture that outlives its sound server, on a scripted service whose
// server comes and goes and a clock moved by hand: when it tries again, what
// it records once the server is back, and when it gives up.
#include "platform/reconnecting_capture_service.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait.h"
#include "tests/unit/fake_platform.h"

#include <gtest/gtest.h>

#include <mutex>

namespace tambrel::testing {
namespace {

using namespace std::chrono_literals;

const Error lost{"fake", 1, "The sound server went away (connection lost: Connection terminated)"};
const Display mainOutput{"out", "Output", "out.monitor", true};

// The session's side: what reached its output and its delegate, and from whom.
class Receiver final : public StreamOutput, public StreamDelegate {
public:
    void streamDidOutputSampleBuffer(Stream& stream, const SampleBuffer& buffer, StreamOutputType) override
    {
        std::lock_guard lock(mutex_);
        buffers_.push_back({&stream, buffer.presentationTimeStamp.value});
    }
    void streamDidStopWithError(Stream& stream, const Error& error) override
    {
        std::lock_guard lock(mutex_);
        reports_.push_back({&stream, error.description});
    }

    struct Heard {
        const Stream* from;
        std::int64_t value;
        friend bool operator==(const Heard&, const Heard&) = default;
    };
    std::vector<Heard> buffers() const
    {
        std::lock_guard lock(mutex_);
        return buffers_;
    }
    struct Report {
        const Stream* from;
        std::string text;
        friend bool operator==(const Report&, const Report&) = default;
    };
    std::vector<Report> reports() const
    {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    mutable std::mutex mutex_; // guards both lists
    std::vector<Heard> buffers_;
    std::vector<Report> reports_;
};

class ReconnectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        stream = service->makeStream(ContentFilter::initWithDisplay(mainOutput, {}), StreamConfiguration{},
                                     receiver);
        ASSERT_FALSE(stream->addStreamOutput(receiver, StreamOutputType::audio, audioQueue));
        ASSERT_EQ(start(), Status{});
    }

    void TearDown() override
    {
        stop();
        threads->joinAll();
        EXPECT_EQ(log->violations(), std::vector<std::string>{});
    }

    Status start()
    {
        return await([&](CaptureCompletion done) { stream->startCapture(std::move(done)); });
    }
    Status stop()
    {
        return await([&](CaptureCompletion done) { stream->stopCapture(std::move(done)); });
    }
    Status await(const std::function<void(CaptureCompletion)>& call)
    {
        auto answer = std::make_shared<std::pair<std::mutex, std::optional<Status>>>();
        call([answer](Status status) {
            std::lock_guard lock(answer->first);
            answer->second = std::move(status);
        });
        const bool answered = waitFor([&] {
            std::lock_guard lock(answer->first);
            return answer->second.has_value();
        });
        EXPECT_TRUE(answered) << "no completion";
        std::lock_guard lock(answer->first);
        return answer->second.value_or(Error{"test", 0, "no completion"});
    }

    // The server of stream `i` dies: it reports, and nothing answers.
    void loseServer(std::size_t i)
    {
        inner->serverDown();
        inner->stream(i)->stopByItself(lost);
    }
    std::size_t tries() const { return log->count("getShareableContent"); }
    // Moves the clock to `at` after the loss and waits for the tries due by then.
    void advanceTo(std::chrono::milliseconds at, std::size_t triesDue)
    {
        clock.advance(at - elapsed);
        elapsed = at;
        EXPECT_TRUE(waitFor([&] { return tries() >= triesDue; }, 5s)) << "at " << at.count() << " ms";
        EXPECT_EQ(tries(), triesDue) << "at " << at.count() << " ms";
    }
    // Everything handed to the audio queue so far has run.
    void drainAudio()
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        audioQueue->async([done] { done->store(true); });
        waitFor([&] { return done->load(); });
    }
    // A buffer from stream `i`, stamped `value`.
    void deliverFrom(std::size_t i, std::int64_t value)
    {
        inner->stream(i)->deliver(OwnedBuffer(makeTime(value, 48000)));
        drainAudio();
    }
    // The outage is over when the clock reaches `at`: the content tried
    // then lists the outputs, and the stream made from it starts. Once its
    // start has been answered, that answer is taken before any timer that a
    // later move of the clock makes due.
    void serverBackBy(std::chrono::milliseconds at, std::size_t triesDue, std::size_t streamsAfter,
                      std::vector<Display> outputs = {mainOutput})
    {
        inner->serverUp(std::move(outputs));
        advanceTo(at, triesDue);
        EXPECT_TRUE(waitFor([&] { return log->count("startCapture") >= streamsAfter; }, 5s));
        if (!heldStarts) {
            EXPECT_TRUE(log->waitFor("startCapture answered", streamsAfter, 5s));
        }
    }
    bool heldStarts = false; // streams made now hold their start

    ManualClock clock;
    std::chrono::milliseconds elapsed{0};
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<CompletionThreads> threads = std::make_shared<CompletionThreads>();
    std::shared_ptr<FakeRestartingService> inner = std::make_shared<FakeRestartingService>(log, threads);
    std::shared_ptr<CaptureService> service = makeReconnectingCaptureService(inner, ReconnectPolicy{}, clock);
    std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
    std::shared_ptr<SerialQueue> audioQueue = SerialQueue::create("org.tambrel.test.audio");
    std::shared_ptr<Stream> stream;
};

TEST_F(ReconnectTest, TriesAtOnceThenWithDoublingPausesAndReportsAtTheWindowsEnd)
{
    loseServer(0);
    EXPECT_TRUE(waitFor([&] { return tries() >= 1; }, 5s));
    // 100 ms doubling to 1 s, each from the try before.
    std::size_t due = 1;
    for (auto at :
         {100ms, 300ms, 700ms, 1500ms, 2500ms, 3500ms, 4500ms, 5500ms, 6500ms, 7500ms, 8500ms, 9500ms})
        advanceTo(at, ++due);
    EXPECT_EQ(receiver->reports(), std::vector<Receiver::Report>{});

    advanceTo(10000ms, due);
    EXPECT_TRUE(waitFor([&] { return !receiver->reports().empty(); }));
    // The reason the stream gave when it was lost, once, from the stream the session holds.
    EXPECT_EQ(receiver->reports(), (std::vector<Receiver::Report>{{stream.get(), lost.description}}));
    // Once said, the capture does not come back: nothing more is tried.
    inner->serverUp();
    advanceTo(20000ms, due);
    EXPECT_EQ(inner->streamCount(), 1u);
    EXPECT_EQ(stop(), Status{});
}

TEST_F(ReconnectTest, BackWithAnOutputTheNewStreamRecordsIntoTheSameOutputs)
{
    deliverFrom(0, 480);
    loseServer(0);
    EXPECT_TRUE(waitFor([&] { return tries() >= 1; }, 5s));
    // A server with only a microphone lists no output, or only the dummy
    // one it stands in: it is not back.
    inner->serverUp({});
    advanceTo(100ms, 2);
    Display dummy{"auto_null", "Dummy Output", "auto_null.monitor", true};
    dummy.placeholder = true;
    inner->serverUp({dummy});
    advanceTo(300ms, 3);
    EXPECT_EQ(inner->streamCount(), 1u);
    // An output appears: the default one is recorded, as at the start.
    const Display headphones{"hp", "Headphones", "hp.monitor", true};
    serverBackBy(700ms, 4, 2, {headphones, mainOutput});
    EXPECT_EQ(inner->displayOf(1)->identifier, "hp");

    // The old stream's leftovers go nowhere; the new one's reach the session
    // as the same stream's, with their own times.
    deliverFrom(0, 960);
    deliverFrom(1, 48000 * 5);
    EXPECT_EQ(receiver->buffers(),
              (std::vector<Receiver::Heard>{{stream.get(), 480}, {stream.get(), 48000 * 5}}));

    // Back in time: no report, not even when the window would have ended.
    advanceTo(11000ms, 4);
    drainAudio();
    EXPECT_EQ(receiver->reports(), std::vector<Receiver::Report>{});
    EXPECT_EQ(stop(), Status{});
    EXPECT_EQ(log->count("stopCapture"), 1u); // the new stream's
}

TEST_F(ReconnectTest, AStreamThatCannotStartIsTriedAgain)
{
    // Back at once, but the stream made there fails its start.
    inner->startStreamsWith(Answer::fail);
    inner->stream(0)->stopByItself(lost);
    EXPECT_TRUE(waitFor([&] { return log->count("startCapture") >= 2; }, 5s));
    inner->startStreamsWith(Answer::succeed);
    serverBackBy(100ms, 2, 3);
    deliverFrom(2, 4800);
    EXPECT_EQ(receiver->buffers(), (std::vector<Receiver::Heard>{{stream.get(), 4800}}));
}

TEST_F(ReconnectTest, EveryLossHasAWindowOfItsOwn)
{
    for (std::size_t loss = 0; loss < 3; ++loss) {
        const auto triesBefore = tries();
        loseServer(loss);
        EXPECT_TRUE(waitFor([&] { return tries() >= triesBefore + 1; }, 5s));
        // Back after 9.5 s each time: within each window, not within one.
        elapsed = 0ms;
        std::size_t due = triesBefore + 1;
        for (auto at : {100ms, 300ms, 700ms, 1500ms, 2500ms, 3500ms, 4500ms, 5500ms, 6500ms, 7500ms, 8500ms})
            advanceTo(at, ++due);
        serverBackBy(9500ms, due + 1, loss + 2);
    }
    advanceTo(20000ms, tries());
    drainAudio();
    EXPECT_EQ(receiver->reports(), std::vector<Receiver::Report>{});
}

// Where the stop finds the reconnecting: it completes at once, nothing is tried
// or recorded after it, and no report follows.
struct StopCase {
    const char* name;
    bool attemptStarting; // a new stream is on its way up, its start held
    friend void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }
};

class ReconnectStopTest : public ReconnectTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ReconnectStopTest, StopDuringTheOutageCompletesAtOnce)
{
    if (GetParam().attemptStarting) {
        // Back at once, the new stream's start held.
        inner->startStreamsWith(Answer::silent);
        inner->stream(0)->stopByItself(lost);
    } else {
        loseServer(0);
    }
    EXPECT_TRUE(waitFor([&] { return tries() >= 1; }, 5s));
    if (GetParam().attemptStarting) {
        EXPECT_TRUE(waitFor([&] { return log->count("startCapture") >= 2; }, 5s));
    }

    EXPECT_EQ(stop(), Status{}); // with the clock standing still
    // The new stream is let go of.
    if (GetParam().attemptStarting) {
        EXPECT_TRUE(log->waitFor("stopCapture"));
    }
    inner->serverUp();
    advanceTo(12000ms, tries());
    drainAudio();
    EXPECT_EQ(tries(), 1u);
    EXPECT_EQ(receiver->buffers(), std::vector<Receiver::Heard>{});
    EXPECT_EQ(receiver->reports(), std::vector<Receiver::Report>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, ReconnectStopTest,
                         ::testing::Values(StopCase{.name = "serverDown", .attemptStarting = false},
                                           StopCase{.name = "newStreamStarting", .attemptStarting = true}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(ReconnectTest, AStreamStillStartingAtTheWindowsEndIsLetGo)
{
    loseServer(0);
    EXPECT_TRUE(waitFor([&] { return tries() >= 1; }, 5s));
    inner->startStreamsWith(Answer::silent);
    heldStarts = true;
    std::size_t due = 1;
    for (auto at : {100ms, 300ms, 700ms, 1500ms, 2500ms, 3500ms, 4500ms, 5500ms, 6500ms, 7500ms, 8500ms})
        advanceTo(at, ++due);
    serverBackBy(9500ms, due + 1, 2);
    advanceTo(10000ms, due + 1);
    EXPECT_TRUE(log->waitFor("stopCapture"));
    EXPECT_TRUE(waitFor([&] { return !receiver->reports().empty(); }));
    EXPECT_EQ(receiver->reports(), (std::vector<Receiver::Report>{{stream.get(), lost.description}}));
}

} // namespace
} // namespace tambrel::testing
