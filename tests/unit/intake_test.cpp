// Audio intake: which buffers start the writer, what reaches the file, and
// when "READY" and the failure lines are written.
#include "tests/unit/session_fixture.h"

namespace tambrel::testing {
namespace {

// Feeds buffers to an already started recording through the fake capture stream, then checks the
// effects in the fake writer, the fake input, the platform's call log and the recorded output
// lines. The first ready audio buffer makes the writer start, opens its session at that buffer's
// time and leads to "READY"; later buffers are only appended. A refused append costs one error
// line and the recording goes on, while a refused start ends it with status 3.
class Intake : public SessionTest {
protected:
    // The base fixture is set up before the recording starts. Tests can still script the writer
    // afterwards, because startWriting is not called until the first ready buffer arrives.
    void SetUp() override
    {
        SessionTest::SetUp();
        startRecording();
    }
    FakeInput& input() { return *platform.mediaWriter->input; }
    FakeWriter& writer() { return *platform.mediaWriter->writer; }
    FakeStream& stream() { return *platform.captureService->stream; }
};

TEST_F(Intake, ScreenFramesAndUnreadyBuffersNeitherStartNorSignal)
{
    stream().deliver(OwnedBuffer{}, StreamOutputType::screen);
    stream().deliver(OwnedBuffer{}, static_cast<StreamOutputType>(7)); // an unknown type
    deliverAudio(0, /*ready=*/false);
    EXPECT_EQ(platform.log->count("startWriting"), 0u);
    EXPECT_TRUE(recorded.outputs().empty());

    // The next ready buffer is the first one.
    deliverAudio(480);
    ASSERT_TRUE(writer().sessionStart);
    EXPECT_EQ(*writer().sessionStart, makeTime(480, 48000));
    EXPECT_EQ(recorded.outputs(), std::vector<std::string>{"READY"});
}

TEST_F(Intake, SessionStartsAtTheFirstBufferTimeWhole)
{
    OwnedBuffer buffer;
    // The odd timescale, extra flag bit and non-zero epoch differ from the 48000-based times used
    // elsewhere, so a start time rescaled or rebuilt from its value alone would not match.
    buffer.buffer().presentationTimeStamp = CMTime{123456789012345, 1000000007, CMTime::valid | 0x10u, 3};
    stream().deliver(buffer);
    stream().drainAudioQueue();
    ASSERT_TRUE(writer().sessionStart);
    EXPECT_EQ(*writer().sessionStart, buffer.buffer().presentationTimeStamp);
}

TEST_F(Intake, StartsOnceAndSignalsReadyOnceOverManyBuffers)
{
    for (int i = 0; i < 5; ++i)
        deliverAudio(i * 480);
    EXPECT_EQ(platform.log->count("startWriting"), 1u);
    EXPECT_EQ(platform.log->count("startSessionAtSourceTime"), 1u);
    EXPECT_EQ(recorded.outputs(), std::vector<std::string>{"READY"});
    EXPECT_EQ(input().appended.size(), 5u);
    EXPECT_TRUE(recorded.errors().empty());
}

TEST_F(Intake, FirstBufferTheInputIsNotReadyForStillStartsAndSignals)
{
    // One answer is used per buffer: the one at 0 meets false and is lost, the one at 480 meets
    // true and is the only one appended.
    input().readiness = {false, true};
    deliverAudio(0);
    EXPECT_EQ(platform.log->count("startWriting"), 1u);
    EXPECT_EQ(platform.log->count("appendSampleBuffer"), 0u); // dropped, silently
    EXPECT_EQ(recorded.outputs(), std::vector<std::string>{"READY"});
    EXPECT_TRUE(recorded.errors().empty());
    deliverAudio(480);
    EXPECT_EQ(input().appended, std::vector<CMTime>{makeTime(480, 48000)});
}

TEST_F(Intake, RefusedAppendsAreReportedEachTimeAndRecordingGoesOn)
{
    // A single scripted result serves all ten buffers, so every append is refused.
    input().appendResults = {false};
    writer().errorValue = Error{"fake", 5, "disk gone"};
    for (int i = 0; i < 10; ++i)
        deliverAudio(i * 480);

    // The merged record is needed because separate output and error lists could not show which
    // line came first. Ten refusals and one "READY" make the 11 lines.
    const auto lines = recorded.interleaved();
    ASSERT_EQ(lines.size(), 11u);
    // The first refusal's line comes before "READY".
    EXPECT_EQ(lines[0], "err:ERROR: append failed: disk gone");
    EXPECT_EQ(lines[1], "out:READY");
    for (std::size_t i = 2; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], "err:ERROR: append failed: disk gone");
    EXPECT_TRUE(recorded.exitStatuses().empty());
    EXPECT_EQ(platform.log->count("startWriting"), 1u);
}

TEST_F(Intake, RefusedAppendWithoutAWriterErrorSaysUnknown)
{
    input().appendResults = {false, true};
    deliverAudio(0);
    deliverAudio(480);
    EXPECT_EQ(recorded.errors(), std::vector<std::string>{"ERROR: append failed: unknown"});
    EXPECT_EQ(input().appended.size(), 1u);
}

struct RefusalCase {
    std::optional<Error> error;
    std::string line;
};

// Intake is already a test fixture, so only the parameter interface is added; TestWithParam would
// bring in a second testing::Test base.
class WriterRefusesToStart : public Intake, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(WriterRefusesToStart, ReportsAndExitsWithThreeWithoutReady)
{
    writer().startWritingResult = false;
    writer().errorValue = GetParam().error;
    deliverAudio(0);
    EXPECT_EQ(recorded.errors(), std::vector<std::string>{GetParam().line});
    EXPECT_EQ(recorded.exitStatuses(), std::vector<int>{3});
    EXPECT_TRUE(recorded.outputs().empty());
    EXPECT_EQ(platform.log->count("startSessionAtSourceTime"), 0u);
    EXPECT_EQ(platform.log->count("appendSampleBuffer"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Descriptions, WriterRefusesToStart,
                         ::testing::Values(RefusalCase{Error{"posix", 28, "No space left on device"},
                                                       "ERROR: startWriting failed: No space left on device"},
                                           RefusalCase{std::nullopt, "ERROR: startWriting failed: unknown"}));

} // namespace
} // namespace tambrel::testing
