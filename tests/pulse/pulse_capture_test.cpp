// The capture service against real private servers, PulseAudio and PipeWire:
// what is played into the default output comes back bit for bit with exact
// time stamps, a stop keeps the tail, a dying server is reported once, the
// recording follows the default output and never records the microphone.
#include "platform/pulse/pulse_capture_service.h"
#include "tests/pulse/capture_probe.h"
#include "tests/support/gate.h"
#include "tests/support/gtest_support.h"
#include "tests/support/playing_signal.h"
#include "tests/support/sound_server.h"
#include "tests/support/test_signal.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/error.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

namespace tambrel::testing {
namespace {

StreamConfiguration configuration()
{
    StreamConfiguration config;
    config.setWidth(2);
    config.setHeight(2);
    config.setMinimumFrameInterval(makeTime(1, 10));
    config.setCapturesAudio(true);
    config.setSampleRate(48000);
    config.setChannelCount(2);
    config.setExcludesCurrentProcessAudio(true);
    return config;
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One capture of the default output, through the public interface only.
struct Capture {
    std::shared_ptr<CaptureService> service = makePulseCaptureService();
    std::shared_ptr<CaptureProbe> probe = std::make_shared<CaptureProbe>();
    std::shared_ptr<Stream> stream;
    ShareableContent content;
    double contentToFirstBufferMs = 0;

    // Lists the outputs, records the first, waits for the start.
    Status start()
    {
        const auto began = Clock::now();
        auto listed = shareableContent(*service);
        if (!listed) return listed.error();
        content = *listed;
        if (content.displays.empty()) return Error{"test", 0, "no displays"};
        stream = service->makeStream(ContentFilter::initWithDisplay(content.displays.front(), {}),
                                     configuration(), probe);
        if (auto failed = stream->addStreamOutput(probe, StreamOutputType::audio, probe->audioQueue))
            return failed;
        if (auto failed = stream->addStreamOutput(probe, StreamOutputType::screen, probe->videoQueue))
            return failed;
        stream->startCapture(probe->completion("start"));
        if (!probe->waitUntil([&] { return probe->completions("start") > 0; }))
            return Error{"test", 0, "startCapture did not complete"};
        if (auto status = *probe->result("start")) return status;
        if (!probe->waitUntil([&] { return probe->frames() > 0; }))
            return Error{"test", 0, "no audio arrived"};
        contentToFirstBufferMs = millisecondsSince(began);
        return std::nullopt;
    }

    bool stop(const std::string& name = "stop")
    {
        stream->stopCapture(probe->completion(name));
        return probe->waitUntil([&] { return probe->completions(name) > 0; });
    }

    // Waits until the recording holds the whole of `index`'s signal.
    Alignment waitForSignal(const SignalIndex& index, std::chrono::milliseconds timeout = 5s)
    {
        const auto deadline = Clock::now() + timeout;
        Alignment alignment;
        std::int64_t seen = -1;
        while (Clock::now() < deadline) {
            probe->waitUntil([&] { return probe->frames() > seen; }, 100ms);
            seen = probe->framesSoFar();
            alignment = index.align(probe->samples());
            if (alignment.found && alignment.playedEnd == index.frames()) break;
        }
        return alignment;
    }
};

void expectContiguousStamps(const std::vector<CaptureProbe::Stamp>& stamps)
{
    ASSERT_FALSE(stamps.empty());
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        ASSERT_EQ(stamps[i].time.timescale, 48000);
        ASSERT_EQ(stamps[i].time.value, stamps[i - 1].time.value + stamps[i - 1].frames)
            << "buffer " << i << " of " << stamps.size();
    }
}

// Plays `length` of the signal into the default output with a reference on
// its monitor, waits for the player to finish and for the capture to hold
// the whole signal, and gives the reference time to hear what the capture did.
Result<std::unique_ptr<PlayingSignal>> playHeard(const SoundServer& server, Capture& capture,
                                                 std::uint64_t seed, std::chrono::milliseconds length)
{
    auto playing = PlayingSignal::start(server, seed, length, {}, 20);
    if (!playing) return playing.error();
    if (auto ended = (*playing)->player().waitForEnd(10s)) return *ended;
    capture.waitForSignal((*playing)->index());
    (*playing)->waitForHeard(Clock::now(), 100ms, 5s);
    return playing;
}

// What a capture reported stopping with, for a failure's message.
std::string describeReports(const std::vector<Error>& reports)
{
    std::string text;
    for (const Error& report : reports)
        text += "stopped with: " + report.description + "\n";
    return text;
}

class PulseCapture : public ::testing::TestWithParam<ServerKind> {};

TEST_P(PulseCapture, RecordsTheDefaultOutputBitForBitWithExactTimes)
{
    TAMBREL_START_SOUND_SERVER(server, GetParam());
    ASSERT_FALSE(server->addMicrophone("desk_mic"));
    ASSERT_FALSE(server->addSink("speakers"));
    server->applyToThisProcess();
    // The signal must come back bit for bit and on time. A private PipeWire
    // without realtime scheduling misses graph cycles at the small quantum a
    // 20 ms player sets, and every reader then gets that cycle as silence:
    // the graph runs at a quantum this machine sustains, and a reference on
    // the same monitor tells a cycle the server still misses on a busy
    // machine from a fault of ours.
    if (GetParam() == ServerKind::pipewire) {
        ASSERT_FALSE(server->forceQuantum(largestCycleFrames));
    }

    Capture capture;
    auto started = capture.start();
    ASSERT_FALSE(started) << started->description;
    std::cerr << "[measure] " << nameOf(GetParam())
              << " getShareableContent to first buffer: " << capture.contentToFirstBufferMs << " ms\n";
    ASSERT_EQ(capture.content.displays.size(), 2u);
    const Display& first = capture.content.displays.front();
    EXPECT_EQ(first.identifier, server->mainSinkName());
    EXPECT_TRUE(first.isDefault);
    EXPECT_FALSE(first.monitorSource.empty());
    EXPECT_FALSE(capture.content.displays.back().isDefault);

    auto playing = playHeard(*server, capture, 11, 1s);
    ASSERT_TRUE(playing) << playing.error().description;
    ASSERT_TRUE(capture.stop());

    const ReferenceComparison heard = (*playing)->judge(capture.probe->samples());
    EXPECT_TRUE(heard.exactButForTheServer()) << heard.describe();
    EXPECT_EQ(heard.ownLossAtStart, 0) << heard.describe();
    EXPECT_EQ(heard.ownLossAtEnd, 0) << heard.describe();

    const auto stamps = capture.probe->stamps();
    expectContiguousStamps(stamps);
    const std::int64_t lagNs = stamps.front().receivedNs - stamps.front().time.convertScale(1'000'000'000);
    EXPECT_GE(lagNs, -50'000'000) << "stamped on the monotonic clock, never ahead of it";
    EXPECT_LT(lagNs, 1'000'000'000);
    EXPECT_TRUE(capture.probe->everyBufferOnItsQueue());

    // Nothing on this system produces screen frames: the output is accepted
    // and never woken.
    EXPECT_TRUE(capture.probe->screenFrames().empty());
    EXPECT_TRUE(capture.probe->stopReports().empty()) << describeReports(capture.probe->stopReports());
}

TEST_P(PulseCapture, StopDeliversTheTailAndCompletesOnceAfterTheLastBuffer)
{
    TAMBREL_START_SOUND_SERVER(server, GetParam());
    server->applyToThisProcess();
    // The tail must be exact: the graph runs at a quantum this machine
    // sustains (see RecordsTheDefaultOutputBitForBitWithExactTimes).
    if (GetParam() == ServerKind::pipewire) {
        ASSERT_FALSE(server->forceQuantum(largestCycleFrames));
    }
    Capture capture;
    auto started = capture.start();
    ASSERT_FALSE(started) << started->description;

    auto playing = PlayingSignal::start(*server, 23, 500ms, {}, 20);
    ASSERT_TRUE(playing) << playing.error().description;
    auto ended = (*playing)->player().waitForEnd(10s);
    ASSERT_FALSE(ended) << ended->description;
    // Everything has been played into the output now; stop at once, twice.
    const auto stopAt = Clock::now();
    capture.stream->stopCapture(capture.probe->completion("stop"));
    capture.stream->stopCapture(capture.probe->completion("again"));
    ASSERT_TRUE(capture.probe->waitUntil(
        [&] { return capture.probe->completions("stop") + capture.probe->completions("again") == 2; }));
    const double stopMs = millisecondsSince(stopAt);
    const std::size_t buffersAtCompletion = capture.probe->stamps().size();

    // The reference goes on hearing what the server had delivered by the stop.
    (*playing)->waitForHeard(Clock::now(), 100ms, 5s);
    const ReferenceComparison heard = (*playing)->judge(capture.probe->samples());
    std::cerr << "[measure] " << nameOf(GetParam()) << " stopCapture to completion: " << stopMs
              << " ms; tail lost: "
              << millisecondsOf((*playing)->index().frames() - heard.recording.playedEnd) << " ms\n";
    EXPECT_TRUE(heard.exactButForTheServer()) << heard.describe();
    EXPECT_EQ(heard.ownLossAtEnd, 0) << "the tail arrived before the completion\n" << heard.describe();

    EXPECT_GT(capture.probe->completionSequence("stop"), capture.probe->lastBufferSequence());
    EXPECT_TRUE(capture.probe->everyAnswerOnTheAudioQueue()) << "delivered once, where the buffers go";
    // Nothing follows the completion, not even later.
    EXPECT_FALSE(
        capture.probe->waitUntil([&] { return capture.probe->buffers() > buffersAtCompletion; }, 200ms));
    EXPECT_FALSE(capture.probe->waitUntil(
        [&] { return capture.probe->completions("stop") + capture.probe->completions("again") > 2; }, 50ms));
    EXPECT_TRUE(capture.probe->stopReports().empty()) << describeReports(capture.probe->stopReports());
    // A stop after the end completes at once.
    EXPECT_TRUE(capture.stop("late"));
}

// On outputs that run at the latency their clients ask for (a desktop's):
// small fragments until the first audio, large ones while recording, and
// the stop still gets everything, in order and intact.
TEST_P(PulseCapture, RecordsInLargeFragmentsBetweenAPromptStartAndStop)
{
    ServerOptions options;
    options.desktopSinks = true;
    TAMBREL_START_SOUND_SERVER(server, GetParam(), options);
    server->applyToThisProcess();
    Capture capture;
    auto started = capture.start();
    ASSERT_FALSE(started) << started->description;

    // An ordinary player, and a reference that also leaves the latency to
    // the server, so that it does not hold the output at a small one.
    auto playing = PlayingSignal::start(*server, 31, 3s, {}, 0, 0);
    ASSERT_TRUE(playing) << playing.error().description;
    std::this_thread::sleep_for(1500ms);
    const auto stopAt = Clock::now();
    ASSERT_TRUE(capture.stop());
    const double stopMs = millisecondsSince(stopAt);

    // A delivery may come as more than one buffer, at about the same moment;
    // the typical time between deliveries shows the fragment size in force
    // (about 20 ms at the start's). The median rides out a busy machine
    // splitting a delivery now and then.
    const auto stamps = capture.probe->stamps();
    expectContiguousStamps(stamps);
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < stamps.size(); ++i)
        if (const std::int64_t gap = stamps[i].receivedNs - stamps[i - 1].receivedNs; gap > 5'000'000)
            gaps.push_back(gap);
    ASSERT_FALSE(gaps.empty());
    std::nth_element(gaps.begin(), gaps.begin() + std::ptrdiff_t(gaps.size() / 2), gaps.end());
    const double medianMs = double(gaps[gaps.size() / 2]) / 1e6;
    std::cerr << "[measure] " << nameOf(GetParam())
              << " time between deliveries while recording (median): " << medianMs << " ms; stop: " << stopMs
              << " ms\n";
    // PulseAudio shrinks them at the stop without a loss, so there they are
    // as large as the crash window leaves room for; pipewire-pulse would drop
    // what is in flight at the shrink, so there they stay what the stop can
    // wait for in whole.
    const double leastMs = GetParam() == ServerKind::pulseaudio ? 150.0 : 40.0;
    EXPECT_GT(medianMs, leastMs) << "the server still runs at a smaller latency";

    (*playing)->waitForHeard(Clock::now(), 100ms, 5s);
    const ReferenceComparison heard = (*playing)->judge(capture.probe->samples());
    EXPECT_TRUE(heard.exactButForTheServer()) << heard.describe();
    EXPECT_GT(heard.recording.playedEnd, (*playing)->index().frames() / 3) << heard.describe();
    EXPECT_TRUE(capture.probe->stopReports().empty()) << describeReports(capture.probe->stopReports());
}

TEST_P(PulseCapture, AServerThatDiesIsReportedOnceAndNothingFollows)
{
    TAMBREL_START_SOUND_SERVER(server, GetParam());
    server->applyToThisProcess();
    Capture capture;
    auto started = capture.start();
    ASSERT_FALSE(started) << started->description;
    ASSERT_TRUE(capture.probe->waitUntil([&] { return capture.probe->frames() >= testRate / 10; }));

    server->kill();
    ASSERT_TRUE(capture.probe->waitUntil([&] { return capture.probe->reports() > 0; }));
    const auto buffersAtReport = capture.probe->stamps().size();
    EXPECT_FALSE(capture.probe->waitUntil([&] { return capture.probe->reports() > 1; }, 200ms));
    const auto reports = capture.probe->stopReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports.front().description.find("sound server went away"), std::string::npos)
        << reports.front().description;
    EXPECT_GT(capture.probe->stopReportSequence(), capture.probe->lastBufferSequence());
    EXPECT_TRUE(capture.probe->everyAnswerOnTheAudioQueue());
    EXPECT_EQ(capture.probe->stamps().size(), buffersAtReport);

    const auto stopAt = Clock::now();
    ASSERT_TRUE(capture.stop());
    std::cerr << "[measure] " << nameOf(GetParam())
              << " stop after the server died: " << millisecondsSince(stopAt) << " ms\n";
    EXPECT_EQ(capture.probe->stopReports().size(), 1u);

    // The service tries afresh and says why it cannot.
    auto again = shareableContent(*capture.service);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().description.find("could not be reached"), std::string::npos)
        << again.error().description;
}

TEST_P(PulseCapture, FollowsTheDefaultOutputAndNeverRecordsTheMicrophone)
{
    TAMBREL_START_SOUND_SERVER(server, GetParam());
    if (GetParam() == ServerKind::pulseaudio) {
        // A microphone that hears a tone, so that recording it would show.
        // PulseAudio moves a recording whose output went away to it.
        auto loaded = server->pactl(
            {"load-module", "module-sine-source", "source_name=desk_mic", "rate=48000", "frequency=997"});
        ASSERT_TRUE(loaded) << loaded.error().description;
        auto made = server->pactl({"set-default-source", "desk_mic"});
        ASSERT_TRUE(made) << made.error().description;
    } else {
        ASSERT_FALSE(server->addMicrophone("desk_mic"));
        // After the removal the audio is judged exact: the graph runs at a
        // quantum this machine sustains (see RecordsTheDefaultOutputBitForBitWithExactTimes).
        ASSERT_FALSE(server->forceQuantum(largestCycleFrames));
    }
    ASSERT_FALSE(server->addSink("headphones"));
    server->applyToThisProcess();
    Capture capture;
    auto started = capture.start();
    ASSERT_FALSE(started) << started->description;

    // One signal plays into the default output; both servers take the
    // player along when the default changes, and so must the recording.
    // A reference on each output tells the cycles the server missed for
    // everyone from what the move cost us.
    auto second = RawRecorder::start(*server, "headphones.monitor", 20);
    ASSERT_TRUE(second) << second.error().description;
    ASSERT_TRUE((*second)->waitForFrames(testRate / 50, 10s)) << (*second)->process().stderrText();
    auto playing = PlayingSignal::start(*server, 31, 2s, {}, 20);
    ASSERT_TRUE(playing) << playing.error().description;
    const std::int64_t before = capture.probe->framesSoFar();
    ASSERT_TRUE(capture.probe->waitUntil([&] { return capture.probe->frames() >= before + testRate; }));
    ASSERT_FALSE(server->setDefaultSink("headphones"));
    auto ended = (*playing)->player().waitForEnd(10s);
    ASSERT_FALSE(ended) << ended->description;
    capture.waitForSignal((*playing)->index());
    (*second)->waitForFrames((*second)->framesBy(Clock::now()) + testRate / 10, 5s);
    const ReferenceComparison across =
        compareWithReferences((*playing)->index(), capture.probe->samples(),
                              {(*playing)->reference().samples(), (*second)->samples()});
    std::cerr << "[measure] " << nameOf(GetParam())
              << " across a default switch: " << across.recording.describe() << "\n";
    EXPECT_EQ(across.ownLossAtStart, 0) << across.describe();
    EXPECT_EQ(across.ownLossAtEnd, 0) << "the recording moved and went on\n" << across.describe();
    // Moving streams costs a few milliseconds on either server (PipeWire
    // also garbles one quantum while it moves the player); far more would
    // mean we recorded something else for a while.
    EXPECT_LT(across.ownFrames(), testRate / 10) << across.describe();
    EXPECT_EQ(across.recording.strayFrames, 0) << across.describe();

    // The recorded output goes away: the server may move us to the
    // microphone; we end up on the new default's monitor instead.
    ASSERT_FALSE(server->removeSink("headphones"));
    const std::int64_t beforeRemoval = capture.probe->framesSoFar();
    ASSERT_TRUE(
        capture.probe->waitUntil([&] { return capture.probe->frames() >= beforeRemoval + testRate / 5; }));
    // Heard by a reference on the new default's monitor too, so that a cycle
    // the server misses is told from a fault of ours.
    auto after = playHeard(*server, capture, 33, 500ms);
    ASSERT_TRUE(after) << after.error().description;
    const Samples recorded = capture.probe->samples();
    const ReferenceComparison afterRemoval = (*after)->judge(Samples(
        recorded.begin() + static_cast<std::ptrdiff_t>(beforeRemoval * testChannels), recorded.end()));
    EXPECT_EQ(afterRemoval.recording.strayFrames, 0) << "nothing but the output's own audio, no microphone";
    EXPECT_EQ(afterRemoval.ownLossAtStart, 0) << afterRemoval.describe();
    EXPECT_EQ(afterRemoval.ownLossAtEnd, 0) << afterRemoval.describe();
    for (const auto& d : afterRemoval.own)
        EXPECT_EQ(d.mismatched, 0) << afterRemoval.describe();
    EXPECT_TRUE(capture.probe->stopReports().empty()) << capture.probe->stopReports().front().description;
    ASSERT_TRUE(capture.stop());
}

// The monitors on which the server lists one of the recorder's standby
// readers, one entry each, sorted; an error's text where pactl failed.
std::vector<std::string> standbyMonitors(const SoundServer& server)
{
    auto sources = server.pactl({"list", "short", "sources"});
    auto outputs = server.pactl({"list", "source-outputs"});
    if (!sources || !outputs) return {"pactl failed"};
    std::map<std::string, std::string> names; // by index
    std::istringstream sourceLines(*sources);
    for (std::string line; std::getline(sourceLines, line);) {
        std::istringstream columns(line);
        std::string index;
        std::string name;
        if (columns >> index >> name) names[index] = name;
    }
    std::vector<std::string> monitors;
    std::string source;
    std::istringstream lines(*outputs);
    for (std::string line; std::getline(lines, line);) {
        if (const auto at = line.find("Source: "); at != std::string::npos) source = line.substr(at + 8);
        if (line.find("media.name = \"Output standby\"") != std::string::npos)
            monitors.push_back(names.contains(source) ? names[source] : "#" + source);
    }
    std::sort(monitors.begin(), monitors.end());
    return monitors;
}

// On PulseAudio a reader that asks a short latency sits on the monitor of
// every output the recording may move to, so that a player moved there is
// rendered only a little ahead of a recording that follows it: on every
// other output, and once the recording has moved on the recorded one too.
// It comes and goes with the outputs and leaves with the recording.
// pipewire-pulse renders nothing ahead: none there.
TEST_P(PulseCapture, KeepsAStandbyReaderOnEveryOutputTheRecordingMayMoveTo)
{
    TAMBREL_START_SOUND_SERVER(server, GetParam());
    const bool pulseaudio = GetParam() == ServerKind::pulseaudio;
    const std::string main = server->mainSinkName() + ".monitor";
    ASSERT_FALSE(server->addSink("headphones"));
    server->applyToThisProcess();
    Capture capture;
    auto started = capture.start();
    ASSERT_FALSE(started) << started->description;
    using Monitors = std::vector<std::string>;
    const auto expectStandby = [&](const Monitors& expected, const char* when) {
        Monitors wanted = pulseaudio ? expected : Monitors{};
        std::sort(wanted.begin(), wanted.end());
        // Each change waits for the server's answer.
        EXPECT_TRUE(waitFor([&] { return standbyMonitors(*server) == wanted; }, 5s, 20ms))
            << when << ": on " << ::testing::PrintToString(standbyMonitors(*server));
        // Asked again a while later: nothing more comes or goes.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(standbyMonitors(*server), wanted) << when;
    };
    expectStandby({"headphones.monitor"}, "at the start");
    ASSERT_FALSE(server->addSink("speakers"));
    expectStandby({"headphones.monitor", "speakers.monitor"}, "an output added");
    ASSERT_FALSE(server->setDefaultSink("headphones"));
    expectStandby({main, "headphones.monitor", "speakers.monitor"}, "after a switch to the headphones");
    ASSERT_FALSE(server->removeSink("speakers"));
    expectStandby({main, "headphones.monitor"}, "an output removed");
    ASSERT_TRUE(capture.stop());
    expectStandby({}, "after the stop");
    EXPECT_TRUE(capture.probe->stopReports().empty()) << capture.probe->stopReports().front().description;
}

TEST_P(PulseCapture, AChosenOutputThatGoesAwayEndsTheRecordingWithOneReport)
{
    TAMBREL_START_SOUND_SERVER(server, GetParam());
    ASSERT_FALSE(server->addMicrophone("desk_mic"));
    ASSERT_FALSE(server->addSink("speakers"));
    server->applyToThisProcess();
    auto service = makePulseCaptureService();
    auto listed = shareableContent(*service);
    ASSERT_TRUE(listed) << listed.error().description;
    const auto chosen = std::find_if(listed->displays.begin(), listed->displays.end(),
                                     [](const Display& d) { return d.identifier == "speakers"; });
    ASSERT_NE(chosen, listed->displays.end());
    ASSERT_FALSE(chosen->isDefault);

    auto probe = std::make_shared<CaptureProbe>();
    auto stream = service->makeStream(ContentFilter::initWithDisplay(*chosen, {}), configuration(), probe);
    ASSERT_FALSE(stream->addStreamOutput(probe, StreamOutputType::audio, probe->audioQueue));
    stream->startCapture(probe->completion("start"));
    ASSERT_TRUE(probe->waitUntil([&] { return probe->completions("start") == 1 && probe->frames() > 0; }));
    ASSERT_FALSE(*probe->result("start"));

    ASSERT_FALSE(server->removeSink("speakers"));
    ASSERT_TRUE(probe->waitUntil([&] { return probe->reports() > 0; }));
    EXPECT_FALSE(probe->waitUntil([&] { return probe->reports() > 1; }, 200ms));
    EXPECT_GT(probe->stopReportSequence(), probe->lastBufferSequence());
    std::cerr << "[report] " << nameOf(GetParam()) << ": " << probe->stopReports().front().description
              << "\n";

    stream->stopCapture(probe->completion("stop"));
    ASSERT_TRUE(probe->waitUntil([&] { return probe->completions("stop") == 1; }));
}

// A read of the recording that fails (as pa_stream_peek can) ends the capture
// with one report that says why; nothing is read after it, and the stop
// still completes.
TEST_P(PulseCapture, AReadThatFailsIsReportedOnceAndEndsTheCapture)
{
    TAMBREL_START_SOUND_SERVER(server, GetParam());
    server->applyToThisProcess();
    Capture capture;
    auto failing = std::make_shared<std::atomic<bool>>(false);
    PulseFaults faults;
    faults.readGate = [failing] { return !failing->load(); };
    capture.service = makePulseCaptureService(std::move(faults));
    auto started = capture.start();
    ASSERT_FALSE(started) << started->description;
    ASSERT_TRUE(capture.probe->waitUntil([&] { return capture.probe->frames() >= testRate / 10; }));

    failing->store(true);
    ASSERT_TRUE(capture.probe->waitUntil([&] { return capture.probe->reports() > 0; }));
    const auto buffersAtReport = capture.probe->stamps().size();
    // Reading goes on failing; it must not be said again.
    EXPECT_FALSE(capture.probe->waitUntil([&] { return capture.probe->reports() > 1; }, 300ms));
    const auto reports = capture.probe->stopReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.front().description, "cannot read the recording of \"" +
                                               capture.content.displays.front().description +
                                               "\" from the sound server: " + pa_strerror(PA_ERR_IO));
    EXPECT_GT(capture.probe->stopReportSequence(), capture.probe->lastBufferSequence());
    EXPECT_EQ(capture.probe->stamps().size(), buffersAtReport);
    ASSERT_TRUE(capture.stop());
    EXPECT_EQ(capture.probe->stopReports().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseCapture,
                         ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire), ServerKindName());

// A timer libpulse cannot create never leaves a wait unbounded: refused at the
// start, the start fails with why; later, the capture ends with why (the stop
// at once, if it was the stop's). The gate refuses the nth timer of a delay.
// Some waits come only while the session takes no audio: its queue is held
// until the stream has waited for room `roomWaits` times (10 ms apart) or
// the timer has been refused.
struct RefusedTimer {
    const char* name;
    std::uint64_t delayMicroseconds;
    int occurrence;
    enum class Ends { listing, starting, running, stopping } ends;
    const char* purpose; // in the failure's text
    int roomWaits = 0;   // 0: the session is never held
};

// The stream's pause between tries for room in the session.
constexpr std::uint64_t roomRetryMicroseconds = 10'000;

class TimerRefused : public ::testing::TestWithParam<std::tuple<ServerKind, RefusedTimer>> {};

TEST_P(TimerRefused, EndsWhatItBoundsWithAReportInsteadOfWaitingForGood)
{
    const auto& [kind, refused] = GetParam();
    TAMBREL_START_SOUND_SERVER(server, kind);
    server->applyToThisProcess();
    Capture capture;
    PulseFaults faults;
    const auto roomWaits = std::make_shared<std::atomic<int>>(0);
    const auto denied = std::make_shared<std::atomic<bool>>(false);
    faults.timerGate = [refused, roomWaits, denied,
                        seen = std::make_shared<std::atomic<int>>(0)](std::uint64_t delay) {
        if (delay == roomRetryMicroseconds) ++*roomWaits;
        if (delay != refused.delayMicroseconds || ++*seen != refused.occurrence) return true;
        *denied = true;
        return false;
    };
    capture.service = makePulseCaptureService(std::move(faults));
    const auto expectPurpose = [&](const Error& error) {
        EXPECT_NE(error.description.find(std::string("cannot set the timer for ") + refused.purpose),
                  std::string::npos)
            << error.description;
    };

    const Status started = capture.start();
    if (refused.ends == RefusedTimer::Ends::listing || refused.ends == RefusedTimer::Ends::starting) {
        ASSERT_TRUE(started.has_value());
        expectPurpose(*started);
        EXPECT_EQ(capture.stream != nullptr, refused.ends == RefusedTimer::Ends::starting);
        EXPECT_EQ(capture.probe->frames(), 0);
        return;
    }
    ASSERT_FALSE(started) << started->description;
    if (refused.roomWaits > 0) {
        // Shared with the queue, which may still be leaving it when this block ends.
        const auto session = std::make_shared<Gate>();
        session->shut();
        capture.probe->audioQueue->async([session] { session->pass(); });
        const bool waited = waitFor([&] { return *roomWaits >= refused.roomWaits || *denied; });
        session->open();
        ASSERT_TRUE(waited) << "the stream waited for room " << *roomWaits << " times";
    }
    if (refused.ends == RefusedTimer::Ends::running) {
        ASSERT_TRUE(capture.probe->waitUntil([&] { return capture.probe->reports() > 0; }));
        const auto reports = capture.probe->stopReports();
        ASSERT_EQ(reports.size(), 1u);
        expectPurpose(reports.front());
        ASSERT_TRUE(capture.stop());
        return;
    }
    ASSERT_TRUE(capture.stop());
    const std::optional<Status> stopped = capture.probe->result("stop");
    ASSERT_TRUE(stopped && stopped->has_value());
    expectPurpose(**stopped);
    EXPECT_TRUE(capture.probe->stopReports().empty()) << describeReports(capture.probe->stopReports());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TimerRefused,
    ::testing::Combine(::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                       ::testing::Values(RefusedTimer{"connect", 5'000'000, 1, RefusedTimer::Ends::listing,
                                                      "the 5 s bound on connecting to the sound server"},
                                         RefusedTimer{"listing", 5'000'000, 2, RefusedTimer::Ends::listing,
                                                      "the 5 s bound on listing the outputs"},
                                         RefusedTimer{"start", 5'000'000, 3, RefusedTimer::Ends::starting,
                                                      "the 5 s bound on starting the recording"},
                                         RefusedTimer{
                                             .name = "room",
                                             .delayMicroseconds = roomRetryMicroseconds,
                                             .occurrence = 1,
                                             .ends = RefusedTimer::Ends::running,
                                             .purpose = "resuming reading once the session has caught up",
                                             .roomWaits = 1},
                                         // The audio waited with the server for longer than a pause:
                                         // only a report says whether the server overflowed.
                                         RefusedTimer{.name = "report_after_waiting_for_room",
                                                      .delayMicroseconds = 250'000,
                                                      .occurrence = 1,
                                                      .ends = RefusedTimer::Ends::running,
                                                      .purpose = "resuming reading after a pause",
                                                      .roomWaits = 40},
                                         RefusedTimer{"drain", 500'000, 1, RefusedTimer::Ends::stopping,
                                                      "the bound on reading the last audio at the stop"})),
    [](const auto& p) { return nameOf(std::get<0>(p.param)) + "_" + std::get<1>(p.param).name; });

// No server at all: every request fails quickly and says where it looked.
TEST(PulseCaptureWithoutServer, SaysWhereItLookedAndWhy)
{
    const std::string socket = "/tmp/tambrel-no-server-" + std::to_string(::getpid()) + "/native";
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    auto service = makePulseCaptureService();
    const auto began = Clock::now();
    auto content = shareableContent(*service);
    std::cerr << "[measure] unreachable server reported in " << millisecondsSince(began) << " ms\n";
    ASSERT_FALSE(content);
    const std::string& text = content.error().description;
    EXPECT_NE(text.find("sound server could not be reached"), std::string::npos) << text;
    EXPECT_NE(text.find(socket), std::string::npos) << text;
    EXPECT_NE(text.find("PULSE_SERVER"), std::string::npos) << text;
    EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;

    // A stream made anyway fails to start with the same reason and stops cleanly.
    auto probe = std::make_shared<CaptureProbe>();
    Display display{"nowhere", "Nowhere", "nowhere.monitor", true};
    auto stream = service->makeStream(ContentFilter::initWithDisplay(display, {}), configuration(), probe);
    ASSERT_FALSE(stream->addStreamOutput(probe, StreamOutputType::audio, probe->audioQueue));
    stream->startCapture(probe->completion("start"));
    stream->stopCapture(probe->completion("stop"));
    ASSERT_TRUE(
        probe->waitUntil([&] { return probe->completions("start") + probe->completions("stop") == 2; }));
    auto start = probe->result("start");
    ASSERT_TRUE(start && *start);
    EXPECT_NE((*start)->description.find("could not be reached"), std::string::npos) << (*start)->description;
    EXPECT_LT(probe->completionSequence("start"), probe->completionSequence("stop"));
    EXPECT_TRUE(probe->stopReports().empty());
    ::unsetenv("PULSE_SERVER");
}

// Outputs: audio and screen once each, before the start; nothing else.
TEST(PulseCaptureWithoutServer, AcceptsEachOutputTypeOnce)
{
    auto service = makePulseCaptureService();
    auto probe = std::make_shared<CaptureProbe>();
    Display display{"any", "Any", "any.monitor", true};
    auto stream = service->makeStream(ContentFilter::initWithDisplay(display, {}), configuration(), probe);
    struct Case {
        int type;
        bool accepted;
    };
    for (const Case c : {Case{.type = 1, .accepted = true}, Case{.type = 1, .accepted = false},
                         Case{.type = 0, .accepted = true}, Case{.type = 0, .accepted = false},
                         Case{.type = 2, .accepted = false}, Case{.type = -1, .accepted = false}}) {
        const Status status =
            stream->addStreamOutput(probe, static_cast<StreamOutputType>(c.type), probe->audioQueue);
        EXPECT_EQ(!status.has_value(), c.accepted) << "type " << c.type;
        if (status) {
            EXPECT_FALSE(status->description.empty());
        }
    }
    // Stopping a stream that never started completes, and it cannot start after.
    stream->stopCapture(probe->completion("stop"));
    stream->startCapture(probe->completion("start"));
    ASSERT_TRUE(
        probe->waitUntil([&] { return probe->completions("start") + probe->completions("stop") == 2; }));
    EXPECT_FALSE(*probe->result("stop"));
    EXPECT_TRUE(*probe->result("start"));
}

} // namespace
} // namespace tambrel::testing
