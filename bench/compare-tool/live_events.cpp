/*
 * Tests whether a recorder keeps up when the sound server or the recorder itself is disturbed.
 * recordThroughEvent() plays a known signal, starts the recorder, lets perform() cause one event
 * midway, then stops the recorder and looks for the signal in the file. The event's name is the
 * link between the parts: liveEvents() lists the names, perform() chooses its action by them and
 * liveEventsTable() prints them. The first step that fails ends the run with its reason in
 * problem.
 */
#include "bench/compare-tool/live_events.h"

#include "bench/compare-tool/measure.h"
#include "tests/support/audio_file.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_signal.h"

#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace tambrel::compare {
namespace {

using namespace std::chrono_literals;

// The silence in perform() has the same length but is worked out in frames, and the event names
// say "1.5 s", so the three must change together.
constexpr auto eventLength = 1500ms;

// Runs the event; false when the server would not do it.
bool perform(const LiveEvent& event, testing::SoundServer& server, testing::ChildProcess& recorder)
{
    // Sets the frame count, holds it for eventLength, then passes 0 to end the event. The server
    // calls return something that tests true on failure, hence the negations.
    const auto quantum = [&](int frames) {
        if (server.forceQuantum(frames)) return false;
        std::this_thread::sleep_for(eventLength);
        return !server.forceQuantum(0);
    };
    // One and a half seconds of zeros for each channel; at 48,000 frames per second that would be
    // 72,000 frames.
    const testing::Samples silence(std::size_t(3 * testing::testRate / 2) * testing::testChannels, 0);
    if (event.name == "quantum 4096 and back") return quantum(4096);
    if (event.name == "quantum 2048 and back") return quantum(2048);
    if (event.name == "quantum 256 and back") return quantum(256);
    // Both events start an extra player and differ only in the last argument, chosen by the first
    // letter of the name: 5 for "low-latency", 0 for "second player", which is also what the main
    // player gets.
    if (event.name == "low-latency client for 1.5 s" || event.name == "second player for 1.5 s") {
        // Digital silence: it mixes in without changing a sample.
        auto client = testing::Player::start(server, silence, {}, event.name[0] == 'l' ? 5 : 0);
        return client && !(*client)->waitForEnd(10s);
    }
    if (event.name == "recorder stopped for 3 s") {
        if (recorder.signal(SIGSTOP)) return false;
        std::this_thread::sleep_for(3s);
        // Without SIGCONT the process would stay stopped and could not act on the SIGTERM that
        // ends the run.
        return !recorder.signal(SIGCONT);
    }
    if (event.name == "default switched") return !server.setDefaultSink("second");
    if (event.name == "recorded output removed") return !server.removeSink(server.mainSinkName());
    // A name that no branch knows counts as a refusal and ends up in the run's problem.
    return false;
}

} // namespace

// The strings must match those in perform() letter for letter.
std::vector<LiveEvent> liveEvents()
{
    return {
        {"quantum 4096 and back", true},    {"quantum 2048 and back", true},
        {"quantum 256 and back", true},     {"low-latency client for 1.5 s", false},
        {"second player for 1.5 s", false}, {"recorder stopped for 3 s", false},
        {"default switched", false},        {"recorded output removed", false},
    };
}

// Builds a fresh server for each run, so an event that removes an output or switches the default
// cannot affect the next run.
LiveRun recordThroughEvent(const Recorder& recorder, const std::string& tambrel, testing::ServerKind kind,
                           const LiveEvent& event, std::uint64_t seed)
{
    LiveRun run;
    testing::ServerOptions options;
    options.desktopSinks = true;
    auto server = testing::SoundServer::start(kind, options);
    if (!server) {
        run.problem = server.error().description;
        return run;
    }
    // Added for each event, though only "default switched" uses it, so all events start from the
    // same setup.
    if (auto added = (*server)->addSink("second")) {
        run.problem = added->description;
        return run;
    }
    auto dir = testing::TempDir::create("/tmp/tambrel-live-");
    if (!dir) {
        run.problem = dir.error().description;
        return run;
    }
    const std::string out = (*dir / ("live" + recorder.extension)).string();
    // Twelve seconds leave room for a slow start: the two pauses of 1.5 s and the longest event, 3
    // s, need 6 s together.
    const testing::Samples signal = testing::makeTestSignal(seed, 12 * testing::testRate);
    const testing::SignalIndex index(signal);
    // Started before the recorder, so that the signal is already on its way when recording begins.
    auto player = testing::Player::start(**server, signal, {}, 0);
    if (!player) {
        run.problem = player.error().description;
        return run;
    }
    auto process = testing::ChildProcess::spawn(
        testing::commandLine(recorder.command(tambrel, **server, out), (*server)->environment()));
    if (!process) {
        run.problem = process.error().description;
        return run;
    }
    // A recorder that does not print READY is not waited for here; the pause below is all the time
    // it gets to start.
    if (recorder.printsReady && !(*process)->waitForStdoutLine("READY", 15s)) {
        run.problem = "no READY: " + (*process)->stderrText();
        return run;
    }
    std::this_thread::sleep_for(1500ms);
    if (!perform(event, **server, **process)) {
        run.problem = "the server would not do it";
        return run;
    }
    // Leaves signal after the event, without which the file could not show whether the recorder
    // went on.
    std::this_thread::sleep_for(1500ms);
    double stopMs = 0;
    // The file is read only after the recorder has stopped, when it has had the chance to finish
    // writing.
    if (!stopWithSigterm(**process, stopMs, run.problem)) return run;
    const auto view = testing::readWithLibsndfile(out);
    if (!view.opened) {
        run.problem = "file does not open: " + view.error;
        return run;
    }
    // Finds which part of the signal the file holds. The end of that match is compared with the
    // file's length, with half a second to spare: in a 6 s file it must reach at least 5.5 s.
    const auto alignment = index.align(view.samples);
    if (!alignment.found) {
        run.problem = "the signal is not in the file";
        return run;
    }
    run.dropped = alignment.droppedFrames;
    // Mismatched frames are added because they too are other audio where the signal should be.
    run.inserted = alignment.insertedFrames + alignment.mismatchedFrames;
    // The signal goes on to the file's end, or the recorder stayed where the
    // signal no longer plays (a file that starts late, as on an output that
    // renders ahead, does not count against it).
    run.followed = alignment.recordedEnd >= view.frames() - testing::testRate / 2;
    return run;
}

// runs is indexed by event first and recorder second, and must have an entry for each pair.
std::string liveEventsTable(const std::vector<std::string>& recorders, const std::vector<LiveEvent>& events,
                            const std::vector<std::vector<LiveRun>>& runs)
{
    std::ostringstream out;
    out << "| event |";
    for (const auto& name : recorders)
        out << " " << name << " |";
    out << "\n|---|";
    for (std::size_t i = 0; i < recorders.size(); ++i)
        out << "---|";
    out << "\n";
    for (std::size_t e = 0; e < events.size(); ++e) {
        out << "| " << events[e].name << " |";
        for (std::size_t r = 0; r < recorders.size(); ++r) {
            // The problem is looked at first, because the counts of a failed run were never filled
            // in. Its text is cut to 40 characters to keep the column narrow.
            const LiveRun& run = runs[e][r];
            if (!run.problem.empty())
                out << " – (" << run.problem.substr(0, 40) << ") |";
            else if (!run.followed)
                out << " " << run.dropped << " / " << run.inserted << ", stops at the event |";
            else
                out << " " << run.dropped << " / " << run.inserted << " |";
        }
        out << "\n";
    }
    out << "\nFrames dropped / inserted (silence or other audio in place of the signal), one run each; "
           "\"stops at the event\": the file holds no signal after it.\n";
    return out.str();
}

} // namespace tambrel::compare
