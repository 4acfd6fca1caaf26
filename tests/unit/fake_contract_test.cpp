// The scripted platform's contract checks: each breach the session could
// commit is recorded, and a correct order records none. The session tests
// rely on this when they assert that no breach happened.
#include "tests/unit/fake_platform.h"

#include <gtest/gtest.h>

namespace tambrel::testing {
namespace {

// A fresh platform for each case, with the writer, input and buffer its calls work on. The
// platform is declared first because the writer and input are initialised from it, and members are
// built in order of declaration.
struct Rig {
    FakePlatform platform;
    std::shared_ptr<FakeWriter> writer = platform.mediaWriter->writer;
    std::shared_ptr<AssetWriterInput> input =
        platform.mediaWriter->makeAssetWriterInput(MediaType::audio, AudioOutputSettings{});
    OwnedBuffer buffer;

    // Brings the writer to the point where appending is allowed: input added, writing started,
    // session opened at time 0. Cases about an earlier breach spell out these calls themselves.
    void writing()
    {
        writer->addInput(input);
        writer->startWriting();
        writer->startSessionAtSourceTime(makeTime(0, 48000));
    }
    // Asks for readiness before each append, as the contract demands. The cases that append too
    // late still expect a breach from this helper, so they count on the input reporting ready even
    // after it was marked finished.
    void append()
    {
        if (input->isReadyForMoreMediaData()) input->appendSampleBuffer(buffer.get());
    }
    // The input is marked before the writer finishes; the opposite order is a breach with a case
    // of its own.
    void finish()
    {
        input->markAsFinished();
        writer->finishWriting([] {});
    }
};

// A sequence of calls and the breaches it must leave in the log, in the order they are recorded.
// An empty list stands for a correct order.
struct ContractCase {
    const char* name;
    std::function<void(Rig&)> calls;
    std::vector<std::string> violations;
    friend void PrintTo(const ContractCase& c, std::ostream* out) { *out << c.name; }
};

class FakeContract : public ::testing::TestWithParam<ContractCase> {};

TEST_P(FakeContract, RecordsEachBreachAndNothingElse)
{
    Rig rig;
    GetParam().calls(rig);
    // The platform's threads are joined before the log is read, so that an entry made on one of
    // them cannot arrive after the comparison.
    rig.platform.threads->joinAll();
    // Whole lists are compared, so an extra, missing or reordered breach fails the case just as a
    // wrong text does.
    EXPECT_EQ(rig.platform.log->violations(), GetParam().violations);
}

// Each name also becomes part of the test's name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Orders, FakeContract,
    ::testing::Values(ContractCase{"TheSessionsOrder",
                                   [](Rig& r) {
                                       // The control case: two appends, each with its own
                                       // readiness check, between a full start and a full finish.
                                       r.writing();
                                       r.append();
                                       r.append();
                                       r.finish();
                                   },
                                   {}},
                      ContractCase{"AppendAfterMarkAsFinished",
                                   [](Rig& r) {
                                       r.writing();
                                       r.input->markAsFinished();
                                       r.append();
                                   },
                                   {"appendSampleBuffer after markAsFinished"}},
                      ContractCase{"AppendAfterFinishWriting",
                                   [](Rig& r) {
                                       r.writing();
                                       r.finish();
                                       // One append breaks two rules here, since finish() both
                                       // marked the input and finished the writer; both entries
                                       // are expected, the input's first.
                                       r.append();
                                   },
                                   {"appendSampleBuffer after markAsFinished",
                                    "appendSampleBuffer after finishWriting"}},
                      ContractCase{"AppendWithoutAskingReadiness",
                                   [](Rig& r) {
                                       r.writing();
                                       // Calls the input directly, because the helper would ask
                                       // for readiness first and hide the breach.
                                       r.input->appendSampleBuffer(r.buffer.get());
                                   },
                                   {"appendSampleBuffer without isReadyForMoreMediaData"}},
                      ContractCase{"AppendBeforeTheSessionStarts",
                                   [](Rig& r) {
                                       // The steps of writing() without the session start, so that
                                       // the missing start is the only breach.
                                       r.writer->addInput(r.input);
                                       r.writer->startWriting();
                                       r.append();
                                   },
                                   {"appendSampleBuffer before startSessionAtSourceTime"}},
                      ContractCase{"StartWritingTwiceAndTheSessionTwice",
                                   [](Rig& r) {
                                       r.writing();
                                       r.writer->startWriting();
                                       // writing() has already done both steps, so these are
                                       // second calls. The different time, 480/48000 or 10 ms,
                                       // does not make this a new session.
                                       r.writer->startSessionAtSourceTime(makeTime(480, 48000));
                                   },
                                   {"startWriting twice", "startSessionAtSourceTime twice"}},
                      ContractCase{"AddInputAfterStartWriting",
                                   [](Rig& r) {
                                       r.writer->startWriting();
                                       // The input was not added earlier, so the only thing wrong
                                       // is that it comes after startWriting.
                                       r.writer->addInput(r.input);
                                   },
                                   {"addInput after startWriting"}},
                      ContractCase{"FinishWithoutMarkAsFinishedAndTwice",
                                   [](Rig& r) {
                                       r.writing();
                                       r.writer->finishWriting([] {});
                                       // Marking the input late is no breach in itself. It means
                                       // the second finishWriting is recorded only as a repeat,
                                       // and not again as coming before the mark.
                                       r.input->markAsFinished();
                                       r.writer->finishWriting([] {});
                                   },
                                   {"finishWriting before markAsFinished", "finishWriting twice"}},
                      ContractCase{"MarkAsFinishedTwice",
                                   [](Rig& r) {
                                       r.writing();
                                       r.input->markAsFinished();
                                       r.input->markAsFinished();
                                   },
                                   {"markAsFinished twice"}},
                      ContractCase{"StreamStartedTwiceStoppedTwiceAndABufferAfterTheStop",
                                   [](Rig& r) {
                                       auto& stream = *r.platform.captureService->stream;
                                       auto queue = SerialQueue::create("test.contract");
                                       // Adding an output before the capture starts is allowed, so
                                       // this call leaves no entry; the one after startCapture
                                       // does.
                                       stream.addStreamOutput({}, StreamOutputType::audio, queue);
                                       stream.startCapture([](Status) {});
                                       stream.startCapture([](Status) {});
                                       stream.addStreamOutput({}, StreamOutputType::screen, queue);
                                       stream.stopCapture([](Status) {});
                                       // The buffer below is a breach only once the stop has
                                       // completed, so the case waits for that entry in the log
                                       // first. A failed ASSERT here leaves just this lambda; the
                                       // test body goes on to compare the log.
                                       ASSERT_TRUE(r.platform.log->waitFor("stopCapture completion"));
                                       stream.deliver(OwnedBuffer{});
                                       stream.stopCapture([](Status) {});
                                       stream.drainAudioQueue();
                                   },
                                   {"startCapture twice", "addStreamOutput after startCapture",
                                    "buffer handed over after the stop completion", "stopCapture twice"}}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace tambrel::testing
