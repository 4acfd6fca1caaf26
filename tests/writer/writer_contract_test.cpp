// The writer's contract as the session uses it: where a writer can be made,
// which inputs it takes, which buffers it refuses and why, and its lifecycle.
#include "platform/caf/caf_writer_factory.h"
#include "tests/writer/writer_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tambrel::testing {
namespace {

namespace fs = std::filesystem;

// A sorted set, because directory iteration has no fixed order and two listings must compare equal
// when nothing changed. It records paths only, so a change to a file's content would not show
// here.
std::set<std::string> listing(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        names.insert(entry.path().string());
    return names;
}

// Opening follows symbolic links, so for a link this returns the content of its target. A file
// that cannot be opened gives an empty string.
std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One way in which an output path can be unusable. The prepare function receives the test's own
// mount slot, so a file system it mounts outlives the call and is still there when the writer is
// created.
struct LocationCase {
    const char* name;
    // Prepares the folder and returns the output path; empty to skip, with
    // the reason in `skip`.
    std::function<std::string(const TempDir&, std::optional<ScopedTmpfs>&, std::string& skip)> prepare;
    // Matched as a substring, so the rest of the message may change freely.
    const char* reason; // part of the error text
};

void PrintTo(const LocationCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnusableLocation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(UnusableLocation, WriterCreationFailsAndCreatesNothing)
{
    TempDir dir;
    // Declared after the folder, so it is destroyed before the folder it may be mounted in.
    std::optional<ScopedTmpfs> mount;
    std::string skip;
    const std::string path = GetParam().prepare(dir, mount, skip);
    // An empty path means the condition could not be set up on this machine. That normally skips
    // the case, but counts as a failure where everything is required to run.
    if (path.empty()) {
        if (::tambrel::testing::everythingMustRun()) GTEST_FAIL() << skip;
        GTEST_SKIP() << skip;
    }
    // Taken after the preparation, so what the case itself put there is part of the baseline and
    // anything new comes from the writer's creation.
    const auto before = listing(dir.path());

    auto made =
        makeCafWriterFactory()->makeAssetWriter(URL::fileURLWithPath(path), FileType::coreAudioFormat);
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().description.find(GetParam().reason), std::string::npos)
        << made.error().description;
    // The message has to name the path as well as the reason, so that a user can tell which
    // location was meant.
    EXPECT_NE(made.error().description.find(path), std::string::npos) << made.error().description;
    EXPECT_EQ(listing(dir.path()), before);
}

// Most reasons are the system's own error texts. The last case expects only "cannot create",
// because its two ways of blocking the folder fail with different system errors: permission denied
// for an ordinary user, a read-only file system for root.
INSTANTIATE_TEST_SUITE_P(
    Table, UnusableLocation,
    ::testing::Values(
        LocationCase{"namesAFolder",
                     [](const TempDir& d, auto&, std::string&) {
                         fs::create_directory(d.path() / "take.caf");
                         return d.file("take.caf");
                     },
                     "Is a directory"},
        LocationCase{"folderMissing",
                     [](const TempDir& d, auto&, std::string&) { return d.file("missing/take.caf"); },
                     "No such file or directory"},
        LocationCase{"folderIsAFile",
                     [](const TempDir& d, auto&, std::string&) {
                         std::ofstream(d.file("plain")) << "x";
                         return d.file("plain/take.caf");
                     },
                     "Not a directory"},
        LocationCase{"somethingAlreadyThere",
                     [](const TempDir& d, auto&, std::string&) {
                         // The link's target does not exist, so a check that follows links would
                         // find nothing at the path. The link itself must count as something being
                         // there.
                         fs::create_symlink(d.file("nowhere"), d.path() / "take.caf");
                         return d.file("take.caf");
                     },
                     "File exists"},
        LocationCase{
            "folderNotWritable",
            [](const TempDir& d, std::optional<ScopedTmpfs>& mount, std::string& skip) -> std::string {
                const fs::path folder = d.path() / "locked";
                fs::create_directory(folder);
                if (::geteuid() != 0) {
                    // Only the write permission is left out. Read and execute stay, because the
                    // test lists this folder before and after the attempt.
                    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
                    return (folder / "take.caf").string();
                }
                // Permissions do not bind root; a read-only file system does.
                mount.emplace(folder, "size=64k", true);
                if (!mount->mounted()) {
                    skip = "cannot make an unwritable folder as root: " + mount->failure();
                    return {};
                }
                return (folder / "take.caf").string();
            },
            "cannot create"}),
    [](const auto& row) { return std::string(row.param.name); });

// What appears at the location between creation and startWriting is never
// followed or replaced.
TEST(StartWriting, NeverFollowsALinkOrReplacesAFile)
{
    // The same steps run once with a link and once with an ordinary file at the output path.
    for (bool link : {true, false}) {
        TempDir dir;
        const std::string path = dir.file("take.caf");
        const std::string victim = dir.file("victim");
        std::ofstream(victim) << "precious";
        auto factory = makeCafWriterFactory();
        auto made = factory->makeAssetWriter(URL::fileURLWithPath(path), FileType::coreAudioFormat);
        ASSERT_TRUE(made.ok());
        auto input = factory->makeAssetWriterInput(MediaType::audio, outputSettings());
        made.value()->addInput(input);
        // Placed after the writer was made and given its input, so the check at creation cannot
        // have seen it. Only startWriting itself can notice it.
        if (link)
            fs::create_symlink(victim, path);
        else
            std::ofstream(path) << "someone else's";

        EXPECT_FALSE(made.value()->startWriting());
        ASSERT_TRUE(made.value()->error());
        EXPECT_NE(made.value()->error()->description.find("File exists"), std::string::npos);
        EXPECT_EQ(contents(victim), "precious");
        // With a link this reads the victim through it, so an overwrite by either route would
        // show. The check below makes sure that the link was not swapped for a regular file.
        EXPECT_EQ(contents(path), link ? "precious" : "someone else's");
        EXPECT_EQ(fs::is_symlink(path), link);
    }
}

// A failed start must also leave no empty file behind at the output path.
TEST(StartWriting, FailsWithoutAnInput)
{
    TempDir dir;
    auto made = makeCafWriterFactory()->makeAssetWriter(URL::fileURLWithPath(dir.file("a.caf")),
                                                        FileType::coreAudioFormat);
    ASSERT_TRUE(made.ok());
    EXPECT_FALSE(made.value()->startWriting());
    ASSERT_TRUE(made.value()->error());
    EXPECT_FALSE(fs::exists(dir.file("a.caf")));
}

TEST(CanAddInput, TakesOnlySettingsItCanProduce)
{
    struct Row {
        const char* name;
        AudioOutputSettings settings;
        bool accepted;
    };
    // Starts from settings that are accepted and applies one change, so a refused row can only be
    // refused for the field it alters.
    auto with = [](auto change) {
        AudioOutputSettings s = outputSettings();
        change(s);
        return s;
    };
    const Row rows[] = {
        {.name = "session's settings", .settings = outputSettings(), .accepted = true},
        {.name = "mono 44.1 kHz",
         .settings = with([](auto& s) {
             s.sampleRate = 44100;
             s.numberOfChannels = 1;
         }),
         .accepted = true},
        {.name = "not lpcm", .settings = with([](auto& s) { s.formatID = 0x61616320; }), .accepted = false},
        {.name = "24-bit", .settings = with([](auto& s) { s.bitDepth = 24; }), .accepted = false},
        {.name = "big-endian", .settings = with([](auto& s) { s.isBigEndian = true; }), .accepted = false},
        {.name = "float", .settings = with([](auto& s) { s.isFloat = true; }), .accepted = false},
        {.name = "non-interleaved",
         .settings = with([](auto& s) { s.isNonInterleaved = true; }),
         .accepted = false},
        {.name = "no channels", .settings = with([](auto& s) { s.numberOfChannels = 0; }), .accepted = false},
        {.name = "rate zero", .settings = with([](auto& s) { s.sampleRate = 0; }), .accepted = false},
        {.name = "absurd rate",
         .settings = with([](auto& s) { s.sampleRate = std::int64_t(1) << 40; }),
         .accepted = false},
    };
    TempDir dir;
    auto factory = makeCafWriterFactory();
    // Each row gets a fresh writer, since a writer takes a single input. They can all name the
    // same path because making a writer creates no file there; if it did, the second row would
    // fail with "File exists".
    for (const Row& r : rows) {
        auto made =
            factory->makeAssetWriter(URL::fileURLWithPath(dir.file("a.caf")), FileType::coreAudioFormat);
        ASSERT_TRUE(made.ok());
        // This only asks. Nothing is added, so the answer depends on the settings alone.
        EXPECT_EQ(made.value()->canAddInput(*factory->makeAssetWriterInput(MediaType::audio, r.settings)),
                  r.accepted)
            << r.name;
    }
    // One input per writer.
    auto made = factory->makeAssetWriter(URL::fileURLWithPath(dir.file("a.caf")), FileType::coreAudioFormat);
    auto first = factory->makeAssetWriterInput(MediaType::audio, outputSettings());
    made.value()->addInput(first);
    // Even the input it already holds is refused a second time.
    EXPECT_FALSE(made.value()->canAddInput(*first));
    EXPECT_FALSE(
        made.value()->canAddInput(*factory->makeAssetWriterInput(MediaType::audio, outputSettings())));
    // Added anyway, an input is refused and the writer's error says why.
    made.value()->addInput(factory->makeAssetWriterInput(MediaType::audio, outputSettings()));
    ASSERT_TRUE(made.value()->error());
    EXPECT_EQ(made.value()->error()->description,
              "the audio input cannot be added to the writer: the writer has an audio input already");
    // This writer has no input of its own, so the refusal can only come from the input being tied
    // to the first writer. The two situations have different messages.
    auto other = factory->makeAssetWriter(URL::fileURLWithPath(dir.file("b.caf")), FileType::coreAudioFormat);
    other.value()->addInput(first);
    ASSERT_TRUE(other.value()->error());
    EXPECT_EQ(other.value()->error()->description,
              "the audio input cannot be added to the writer: it belongs to a writer already");
}

// The spoil function alters one aspect of a buffer that would otherwise be accepted, and the
// reason is the part of the error text that must name that aspect.
struct RefusalCase {
    const char* name;
    std::function<void(SampleBuffer&)> spoil;
    const char* reason;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedBuffer : public ::testing::TestWithParam<RefusalCase> {};

// The buffers cover frames 0 to 479, 480 to 959 (refused) and 960 to 1439. The file must therefore
// be 1440 frames long with silence in the middle third: a refusal neither shifts later audio nor
// ends the recording.
TEST_P(RefusedBuffer, IsNotWrittenAndSaysWhy)
{
    WriterRig rig;
    ASSERT_TRUE(rig.writer);
    ASSERT_TRUE(rig.appendPattern(0, 480));
    OwnedBuffer bad(pattern(480, 480), 2, Layout::floatInterleaved, makeTime(480, 48000));
    // The change is made to the buffer's description after it was built from valid samples, so it
    // can state things that do not match the data.
    GetParam().spoil(bad.buffer());
    EXPECT_FALSE(rig.input->appendSampleBuffer(bad.get()));
    ASSERT_TRUE(rig.writer->error());
    EXPECT_NE(rig.writer->error()->description.find(GetParam().reason), std::string::npos)
        << rig.writer->error()->description;
    // The writer goes on; the refused buffer's time becomes silence.
    ASSERT_TRUE(rig.appendPattern(960, 480));
    // The refusal has left an error on the writer, yet finishing must still succeed.
    ASSERT_TRUE(rig.finish());
    Samples expected = pattern(0, 480);
    const Samples gap = silence(480), tail = pattern(960, 480);
    expected.insert(expected.end(), gap.begin(), gap.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_TRUE(fileSamples(rig.path) == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedBuffer,
    ::testing::Values(
        RefusalCase{"otherRate", [](SampleBuffer& b) { b.format.sampleRate = 44100; },
                    "sample rate is 44100 Hz"},
        RefusalCase{"otherChannelCount",
                    [](SampleBuffer& b) {
                        b.format.channelCount = 1;
                        // 480 stereo frames hold as many samples as 960 mono ones. Doubling the
                        // count keeps the data length consistent, so the buffer is refused for its
                        // channels and not for missing data.
                        b.frameCount *= 2;
                    },
                    "has 1 channel, the output 2 channels"},
        RefusalCase{"dataShorterThanFrames",
                    [](SampleBuffer& b) { b.data = b.data.first(b.data.size() - 1); }, "frames need"},
        RefusalCase{"dataNotReady", [](SampleBuffer& b) { b.dataReady = false; }, "not ready"},
        RefusalCase{"negativeFrameCount", [](SampleBuffer& b) { b.frameCount = -1; }, "negative"}),
    [](const auto& row) { return std::string(row.param.name); });

// Walks one input through its states: before the start, while writing, and after it was marked as
// finished. The same buffer is used throughout, so only the state can change the answer.
TEST(Lifecycle, AppendsOutsideWritingAreRefusedWithAReason)
{
    TempDir dir;
    auto factory = makeCafWriterFactory();
    auto writer =
        factory->makeAssetWriter(URL::fileURLWithPath(dir.file("a.caf")), FileType::coreAudioFormat).value();
    auto input = factory->makeAssetWriterInput(MediaType::audio, outputSettings());
    writer->addInput(input);
    OwnedBuffer b(pattern(0, 480), 2, Layout::floatInterleaved, makeTime(0, 48000));

    EXPECT_FALSE(input->isReadyForMoreMediaData());
    EXPECT_FALSE(input->appendSampleBuffer(b.get()));
    EXPECT_NE(writer->error()->description.find("not started"), std::string::npos);

    ASSERT_TRUE(writer->startWriting());
    writer->startSessionAtSourceTime(makeTime(0, 48000));
    EXPECT_TRUE(input->isReadyForMoreMediaData());
    // The refusal before the start is still on record as an error, but it must not stop the writer
    // from starting or accepting audio.
    EXPECT_TRUE(input->appendSampleBuffer(b.get()));

    input->markAsFinished();
    // The buffer's time is already written, but that alone would not refuse it: while writing,
    // such a buffer is accepted and trimmed to nothing. False here comes from the input being
    // finished.
    EXPECT_FALSE(input->appendSampleBuffer(b.get()));
    // The error now gives the reason for this refusal, no longer the earlier "not started".
    EXPECT_NE(writer->error()->description.find("marked as finished"), std::string::npos);
}

// Each finishWriting call completes once, on a thread of the writer, after
// the file is complete; a late append is refused and the file is unchanged.
TEST(Lifecycle, EveryFinishCompletesOnceOnAWriterThread)
{
    WriterRig rig;
    ASSERT_TRUE(rig.writer);
    ASSERT_TRUE(rig.appendPattern(0, 4800));

    // Guards both vectors, which the completions fill from another thread while the test polls
    // them.
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::vector<std::int64_t> framesAtCompletion;
    // Reads the header from inside the completion, because a file completed only afterwards would
    // look right by the time the test checked it. Both values are stored under one lock, so equal
    // indexes belong to the same call.
    auto completion = [&] {
        std::lock_guard lock(mutex);
        threads.push_back(std::this_thread::get_id());
        framesAtCompletion.push_back(headerFrames(rig.path));
    };
    rig.writer->finishWriting(completion);
    // Called again without waiting for the first completion. Both calls must be answered, although
    // there is only one file to finish.
    rig.writer->finishWriting(completion);
    EXPECT_FALSE(rig.appendPattern(4800, 480));
    EXPECT_NE(rig.writer->error()->description.find("finishing"), std::string::npos);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return threads.size() == 2;
    }));
    // By now the file is finished and both earlier completions have run, so this covers a call
    // with nothing left to do. It must complete as well.
    rig.writer->finishWriting(completion);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return threads.size() == 3;
    }));

    // The rig was declared before the mutex and the vectors and would outlive them at the end of
    // the test. Letting go of the writer here ends its thread while what the completions use still
    // exists.
    rig.input.reset();
    rig.writer.reset(); // joins the writer thread: nothing else can still come
    // The waits stop as soon as the expected number is reached and could miss a surplus call. With
    // the thread joined the count is final, and the vectors can be read without the lock.
    ASSERT_EQ(threads.size(), 3u);
    for (std::size_t i = 0; i < threads.size(); ++i) {
        EXPECT_NE(threads[i], std::this_thread::get_id());
        EXPECT_EQ(framesAtCompletion[i], 4800);
    }
    EXPECT_EQ(readWithLibsndfile(rig.path).headerFrames, 4800);
}

// The writer has no input and never started, so there is no file to complete. A caller that waits
// for the completion must still get it, or it would hang.
TEST(Lifecycle, FinishWithoutStartStillCompletes)
{
    TempDir dir;
    auto writer = makeCafWriterFactory()
                      ->makeAssetWriter(URL::fileURLWithPath(dir.file("a.caf")), FileType::coreAudioFormat)
                      .value();
    std::atomic<int> calls{0};
    writer->finishWriting([&] { ++calls; });
    EXPECT_TRUE(waitFor([&] { return calls.load() == 1; }));
    writer.reset();
    // Checked again after the writer is gone, in case its destruction ran the completion a second
    // time.
    EXPECT_EQ(calls.load(), 1);
}

} // namespace
} // namespace tambrel::testing
