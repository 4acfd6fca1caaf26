// The start sequence: what it asks of the services, in which order, and what
// each failure leaves behind in the session and on disk.
#include "capture/session_error.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait.h"
#include "tests/unit/session_fixture.h"

#include <fstream>
#include <future>

namespace tambrel::testing {
namespace {

namespace fs = std::filesystem;

// Runs AudioCapture::start() against fake services and checks three things: the returned Status,
// what the session still holds, and the calls recorded in platform.log. A table row scripts the
// fakes or the test folder first, then the session is made and started, so the failure appears at
// a known step. The log is shared by the fakes, which lets its last entry show where the sequence
// stopped. A second table covers services that stay silent; there the start runs on its own thread
// while the test moves a manual clock. The remaining tests look at call order, stream and file
// settings, and what happens to something already at the output path.
struct StartCase {
    const char* name;
    // Also receives the test folder, so a row can put files in the way as well as change the
    // fakes' answers.
    std::function<void(FakePlatform&, const fs::path& dir)> script;
    std::string outputPath; // relative to the test folder
    // Expected outcome: the error (domain, code, text) or success.
    std::optional<Error> error;
    // What the failed start leaves set up: the writer, its input, the stream,
    // the output's folder.
    bool writer, input, stream;
    // Refers to the direct parent of the output file. For "plain/sub/out.caf" that is plain/sub,
    // which cannot exist while plain is a file.
    bool folderCreated;
    const char* lastCall; // the last service call of the sequence
    friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
};

// Nothing here hands this value to the fake, so domain, code and text have to match what the fake
// reports by itself for Answer::fail.
const Error contentError{"fake", 7, "content unavailable"};

// gtest builds a new fixture for each row, so answers scripted for one row do not carry over into
// the next.
class StartSequence : public SessionTest, public ::testing::WithParamInterface<StartCase> {};

// Failures are not rolled back: what was set up before the failing step stays in the session, and
// the row's flags state exactly that.
TEST_P(StartSequence, FailsAtItsStepAndKeepsWhatItSetUp)
{
    const StartCase& c = GetParam();
    // Has to come before start(), which meets the scripted answers and files while it runs.
    c.script(platform, dir);
    makeSession(c.outputPath);

    const Status result = session->start();

    // The assertion on the value comes first because the lines after it dereference the optional.
    if (c.error) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->domain, c.error->domain);
        EXPECT_EQ(result->code, c.error->code);
        // An empty description in the row means the text is not compared. The folder row uses
        // this, since its message contains a path that differs with the test folder.
        if (!c.error->description.empty()) {
            EXPECT_EQ(result->localizedDescription(), c.error->description);
        }
    } else {
        EXPECT_EQ(result, std::nullopt);
    }
    EXPECT_EQ(session->hasAssetWriter(), c.writer);
    EXPECT_EQ(session->hasAudioInput(), c.input);
    EXPECT_EQ(session->hasStream(), c.stream);
    // Taken from the session's own URL, so nested folders count too: for "a/b/c/out.caf" this
    // looks for a/b/c. A path that runs through a plain file counts as not found and gives false.
    EXPECT_EQ(fs::is_directory(fs::path(session->outputURL.path()).parent_path()), c.folderCreated);
    const auto calls = platform.log->calls();
    // Guards back(), which is undefined on an empty vector.
    ASSERT_FALSE(calls.empty());
    // The last call shows that nothing was asked after the failing step. With a rejected input the
    // log ends at canAddInput, so addInput was never tried.
    EXPECT_EQ(calls.back(), c.lastCall);
    // The start sequence writes no line of its own and never exits.
    EXPECT_TRUE(recorded.interleaved().empty());
    EXPECT_TRUE(recorded.exitStatuses().empty());
}

// The test calls the script unconditionally, and an empty std::function would throw, so a row
// without changes needs this callable that does nothing.
const auto noScript = [](FakePlatform&, const fs::path&) {};

// Rows follow the order of the sequence, so the flags turn true one step at a time: the folder
// from writer_not_created on, the writer from input_rejected on, the input and stream from
// audio_output_refused on. A new step belongs at its place in this order, with the flags of the
// rows after it checked again.
INSTANTIATE_TEST_SUITE_P(
    FailureTable, StartSequence,
    ::testing::Values(
        StartCase{.name = "content_error",
                  .script = [](FakePlatform& p,
                               const fs::path&) { p.captureService->contentAnswer = Answer::fail; },
                  .outputPath = "rec/out.caf",
                  .error = contentError,
                  .writer = false,
                  .input = false,
                  .stream = false,
                  .folderCreated = false,
                  .lastCall = "getShareableContent"},
        StartCase{
            .name = "no_displays",
            .script = [](FakePlatform& p, const fs::path&) { p.captureService->content.displays.clear(); },
            .outputPath = "rec/out.caf",
            .error = Error{"Tambrel", 1, "no displays available"},
            .writer = false,
            .input = false,
            .stream = false,
            .folderCreated = false,
            .lastCall = "getShareableContent"},
        StartCase{.name = "folder_below_a_file",
                  .script = [](FakePlatform&, const fs::path& d) { std::ofstream(d / "plain"); },
                  .outputPath = "plain/sub/out.caf",
                  .error = Error{posixErrorDomain, ENOTDIR, ""},
                  .writer = false,
                  .input = false,
                  .stream = false,
                  .folderCreated = false,
                  .lastCall = "createDirectory"},
        StartCase{.name = "writer_not_created",
                  .script =
                      [](FakePlatform& p, const fs::path&) {
                          // The folder is made before the writer, so this failure leaves a folder
                          // on disk but no writer in the session.
                          p.mediaWriter->creationError = Error{"fake", 21, "cannot write there"};
                      },
                  .outputPath = "rec/out.caf",
                  .error = Error{"fake", 21, "cannot write there"},
                  .writer = false,
                  .input = false,
                  .stream = false,
                  .folderCreated = true,
                  .lastCall = "makeAssetWriter"},
        StartCase{.name = "input_rejected",
                  .script = [](FakePlatform& p,
                               const fs::path&) { p.mediaWriter->writer->canAddInputResult = false; },
                  .outputPath = "rec/out.caf",
                  .error = Error{"Tambrel", 2, "asset writer rejected audio input"},
                  .writer = true,
                  .input = false,
                  .stream = false,
                  .folderCreated = true,
                  .lastCall = "canAddInput"},
        StartCase{.name = "audio_output_refused",
                  .script =
                      [](FakePlatform& p, const fs::path&) {
                          // The stream is already held by the session when its outputs are added,
                          // so it stays after the refusal, and the screen output is not asked for.
                          p.captureService->stream->audioOutputResult = Error{"fake", 31, "no audio output"};
                      },
                  .outputPath = "rec/out.caf",
                  .error = Error{"fake", 31, "no audio output"},
                  .writer = true,
                  .input = true,
                  .stream = true,
                  .folderCreated = true,
                  .lastCall = "addStreamOutput(audio)"},
        StartCase{
            .name = "screen_output_refused",
            .script =
                [](FakePlatform& p, const fs::path&) {
                    // Audio is added before screen, so getting this far means the audio output was
                    // accepted; startCapture must not follow.
                    p.captureService->stream->screenOutputResult = Error{"fake", 32, "no screen output"};
                },
            .outputPath = "rec/out.caf",
            .error = Error{"fake", 32, "no screen output"},
            .writer = true,
            .input = true,
            .stream = true,
            .folderCreated = true,
            .lastCall = "addStreamOutput(screen)"},
        StartCase{.name = "capture_start_error",
                  .script = [](FakePlatform& p,
                               const fs::path&) { p.captureService->stream->startAnswer = Answer::fail; },
                  .outputPath = "rec/out.caf",
                  .error = Error{"fake", 15, "capture could not start"},
                  .writer = true,
                  .input = true,
                  .stream = true,
                  .folderCreated = true,
                  .lastCall = "startCapture"},
        StartCase{.name = "success",
                  .script = noScript,
                  .outputPath = "a/b/c/out.caf",
                  .error = std::nullopt,
                  .writer = true,
                  .input = true,
                  .stream = true,
                  .folderCreated = true,
                  .lastCall = "startCapture"}),
    [](const auto& p) { return std::string(p.param.name); });

// A service that never answers: the start gives up after its bound (moved
// on a clock of the test's) with a failure of its own, rather than hanging.
struct SilentCase {
    // Becomes the suffix of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    std::function<void(FakePlatform&)> silence;
    // Lets the held answer go, so that a start that does not give up ends.
    std::function<void(FakePlatform&)> release;
    // Built by sessionError() in the table, so the expected text follows the session's own wording
    // instead of repeating it.
    Error error;
    // Used twice: the test waits for this call before it moves the clock, and the call must still
    // be the last one after the start gave up.
    const char* lastCall;
    // gtest finds this by argument-dependent lookup; without it a failing row would be printed as
    // raw bytes.
    friend void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }
};

class SilentService : public SessionTest, public ::testing::WithParamInterface<SilentCase> {};

// Pins the bound from both sides: still waiting at 9,999 ms, given up at 10,000 ms.
TEST_P(SilentService, StartGivesUpAfterTenSecondsWithItsOwnFailure)
{
    const SilentCase& c = GetParam();
    c.silence(platform);
    ManualClock clock;
    // Made directly instead of through makeSession() so that the session gets the manual clock.
    session = AudioCapture::init(URL::fileURLWithPath((dir / "rec/out.caf").string()), platform.services(),
                                 recorded.host(), clock);

    // start() blocks until it has an outcome, so it needs a thread of its own while this one moves
    // the clock.
    std::future<Status> result = std::async(std::launch::async, [this] { return session->start(); });
    // The clock may move only once the start has reached the silent service; time advanced earlier
    // could pass before the wait begins.
    ASSERT_TRUE(platform.log->waitFor(c.lastCall));
    // Past the service's own 5 s it still waits: that answer would say more.
    clock.advance(std::chrono::milliseconds(9'999));
    EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // 9,999 + 1 = 10,000 ms, exactly the bound.
    clock.advance(std::chrono::milliseconds(1));
    // Polls in real time, because the other thread still has to wake up and return after the
    // manual clock has moved.
    const bool gaveUp =
        waitFor([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // A future from std::async blocks in its destructor until the task ends. Without this release,
    // the failing assertion below would leave the test and then hang there.
    if (!gaveUp) c.release(platform);
    ASSERT_TRUE(gaveUp) << "the start still waits for " << c.lastCall;

    const Status failure = result.get();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->domain, c.error.domain);
    EXPECT_EQ(failure->code, c.error.code);
    EXPECT_EQ(failure->localizedDescription(), c.error.description);
    // Giving up asks nothing more of the services: no createDirectory after silent content, no
    // stopCapture after a silent capture start.
    EXPECT_EQ(platform.log->calls().back(), c.lastCall);
    // The session writes no line and never exits: the start task reports.
    EXPECT_TRUE(recorded.interleaved().empty());
    EXPECT_TRUE(recorded.exitStatuses().empty());
}

// The two releases differ because the held answers do: content is answered with neither content
// nor error, while a held capture start is ended by stopping the fake stream.
INSTANTIATE_TEST_SUITE_P(
    NeverAnswers, SilentService,
    ::testing::Values(
        SilentCase{"content", [](FakePlatform& p) { p.captureService->contentAnswer = Answer::silent; },
                   [](FakePlatform& p) { p.captureService->heldContent(std::nullopt, std::nullopt); },
                   sessionError(SessionErrorCode::contentUnanswered), "getShareableContent"},
        SilentCase{"capture_start",
                   [](FakePlatform& p) { p.captureService->stream->startAnswer = Answer::silent; },
                   [](FakePlatform& p) { p.captureService->stream->stopCapture([](Status) {}); },
                   sessionError(SessionErrorCode::startUnanswered), "startCapture"}),
    [](const auto& p) { return std::string(p.param.name); });

// The folder-below-a-file case checks the domain and code; its text names the path.
TEST_F(SessionTest, FolderErrorNamesThePathInTheWay)
{
    // The temporary stream creates an empty file and closes it at the end of the statement.
    std::ofstream(dir / "plain");
    // Here the output's parent is the plain file itself, not a folder below it as in the table.
    makeSession("plain/out.caf");
    const Status result = session->start();
    ASSERT_TRUE(result.has_value());
    // Only the path has to appear; the wording around it is left open.
    EXPECT_NE(result->localizedDescription().find((dir / "plain").string()), std::string::npos)
        << result->localizedDescription();
    EXPECT_EQ(platform.log->count("makeAssetWriter"), 0u);
}

TEST_F(SessionTest, StartsInOrderWithTheFileFormatAndTheFirstDisplay)
{
    // Two displays, so that picking the first one can be told apart from picking the only one.
    platform.captureService->content.displays = {Display{"first", "", "first.monitor", true},
                                                 Display{"second", "", "second.monitor", false}};
    startRecording();

    // The whole log is compared, so an extra or missing call fails as well. removeItem is absent
    // because nothing lies at the output path yet.
    const std::vector<std::string> expected{"getShareableContent",
                                            "createDirectory",
                                            "fileExistsAtPath",
                                            "makeAssetWriter",
                                            "makeAssetWriterInput",
                                            "setExpectsMediaDataInRealTime",
                                            "canAddInput",
                                            "addInput",
                                            "makeStream",
                                            "addStreamOutput(audio)",
                                            "addStreamOutput(screen)",
                                            "startCapture"};
    EXPECT_EQ(platform.log->calls(), expected);

    // Stops here if no stream was made, since the next lines dereference the filter.
    ASSERT_TRUE(platform.captureService->filter);
    EXPECT_EQ(platform.captureService->filter->display.identifier, "first");
    EXPECT_TRUE(platform.captureService->filter->excludedWindows.empty());

    const StreamConfiguration& config = *platform.captureService->configuration;
    // A screen output is added although the writer's only input is audio, so the picture is kept
    // tiny: 2 by 2, at most one frame per second (an interval of 1/1 s).
    EXPECT_EQ(config.width, 2);
    EXPECT_EQ(config.height, 2);
    EXPECT_EQ(config.minimumFrameInterval, makeTime(1, 1));
    EXPECT_TRUE(config.capturesAudio);
    // Rate and channel count must agree with the writer's settings below, or the captured samples
    // would not fit the file's format.
    EXPECT_EQ(config.sampleRate, 48000);
    EXPECT_EQ(config.channelCount, 2);
    EXPECT_TRUE(config.excludesCurrentProcessAudio);

    // 16 bits times 2 interleaved channels makes 4 bytes per frame.
    const AudioOutputSettings expectedSettings{.formatID = audioFormatLinearPCM,
                                               .sampleRate = 48000,
                                               .numberOfChannels = 2,
                                               .bitDepth = 16,
                                               .isBigEndian = false,
                                               .isFloat = false,
                                               .isNonInterleaved = false};
    EXPECT_EQ(platform.mediaWriter->input->settings, expectedSettings);
    EXPECT_TRUE(platform.mediaWriter->input->realTime);
    EXPECT_EQ(platform.mediaWriter->writerURL, session->outputURL);
}

TEST_F(SessionTest, RemovesAnOldFileOrLinkButNeverAFolder)
{
    // An old file goes before the writer is made for the same place.
    fs::create_directories(dir / "rec");
    std::ofstream(dir / "rec/out.caf") << "old";
    // No makeSession() here: startRecording() alone leads to rec/out.caf, the place prepared
    // above.
    startRecording();
    // The fake writer creates no file, so an empty place shows that the old one was removed.
    EXPECT_FALSE(fs::exists(dir / "rec/out.caf"));
    auto calls = platform.log->calls();
    // If removeItem was never called, find() returns end(), which is not less than any position,
    // so that fails too.
    EXPECT_LT(std::find(calls.begin(), calls.end(), "removeItem"),
              std::find(calls.begin(), calls.end(), "makeAssetWriter"));
}

TEST_F(SessionTest, ReplacesALinkNotItsTarget)
{
    std::ofstream(dir / "target") << "keep";
    fs::create_symlink(dir / "target", dir / "out.caf");
    makeSession("out.caf");
    startRecording();
    // symlink_status looks at the link itself. Following it would also report nothing for a link
    // left behind with its target deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out.caf")));
    EXPECT_TRUE(fs::exists(dir / "target"));
}

TEST_F(SessionTest, LeavesAFolderAtTheOutputLocationAlone)
{
    fs::create_directories(dir / "out.caf");
    // A file inside makes the loss visible if the folder were ever removed with its contents.
    std::ofstream(dir / "out.caf/keep.txt") << "keep";
    makeSession("out.caf");
    // The removal is refused and, as any failed removal, not reported; the
    // writer's creation is what then fails with the real writer.
    EXPECT_EQ(session->start(), std::nullopt);
    // The removal is attempted once and refused; the start goes on regardless.
    EXPECT_EQ(platform.log->count("removeItem"), 1u);
    EXPECT_TRUE(fs::exists(dir / "out.caf/keep.txt"));
}

TEST_F(SessionTest, ContentNextToAnErrorIsNotUsed)
{
    platform.captureService->contentAnswer = Answer::fail; // sends content too
    makeSession();
    // Compares the whole error, text included, so the content sent along with it must not turn the
    // failure into a success.
    EXPECT_EQ(session->start(), contentError);
    EXPECT_EQ(platform.log->count("makeStream"), 0u);
}

} // namespace
} // namespace tambrel::testing
