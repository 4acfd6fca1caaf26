/*
 * Kills and restarts the sound server under a running tambrel and judges the single file that
 * results. A new signal with its own seed is played for each life of the server, so every stretch
 * can be found in the file separately. While the server comes back, a second thread starts the
 * player and the main one polls for tambrel's stream. After the stop, the first stretch serves as
 * the origin, and each later one gives a timeline error and the audio missed at its start.
 */
#include "bench/compare-tool/restarts.h"

#include "bench/compare-tool/measure.h"
#include "tests/support/audio_file.h"
#include "tests/support/child_process.h"
#include "tests/support/playing_signal.h"
#include "tests/support/reference_comparison.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <thread>

namespace tambrel::compare {
namespace {

using namespace std::chrono_literals;
using testing::Clock;

// A pactl call that fails counts as not listed, so polling simply goes on while the server cannot
// answer yet.
bool tambrelListed(const testing::SoundServer& server)
{
    auto outputs = server.pactl({"list", "source-outputs"});
    return outputs && outputs->find("application.name = \"Tambrel\"") != std::string::npos;
}

// Equal values, or a single one, are printed once: {1200} gives "1200" and {1200, 1350} gives
// "1200–1350". Without any values the cell is a dash, since minmax_element would return an end
// that must not be read.
std::string range(const std::vector<double>& values, int precision)
{
    if (values.empty()) return "–";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::ostringstream out;
    out << std::fixed << std::setprecision(precision) << *low;
    if (*high != *low) out << "–" << *high;
    return out.str();
}

} // namespace

std::vector<RestartScenario> restartScenarios()
{
    // Each outage is one kill and restart, in this order, so a run plays one stretch more than it
    // has outages: the last scenario plays six.
    return {
        {"restart after 1 s", {1s}},
        {"restart after 5 s", {5s}},
        {"five restarts (0.5, 1, 1.5, 2, 0.8 s)", {500ms, 1s, 1500ms, 2s, 800ms}},
    };
}

RestartRun recordThroughRestarts(const std::string& tambrel, testing::ServerKind kind,
                                 const RestartScenario& scenario, std::uint64_t seed)
{
    RestartRun run;
    auto server = testing::SoundServer::start(kind);
    if (!server) {
        run.problem = server.error().description;
        return run;
    }
    // As in the tests that judge audio exact: a quantum this machine sustains.
    if (kind == testing::ServerKind::pipewire)
        if (auto forced = (*server)->forceQuantum(testing::largestCycleFrames)) {
            run.problem = forced->description;
            return run;
        }
    auto dir = testing::TempDir::create("/tmp/tambrel-restart-");
    if (!dir) {
        run.problem = dir.error().description;
        return run;
    }
    const std::string out = (*dir / "restarts.caf").string();
    // Entry 0 is the playback before the first kill, and entry k the one after the k-th restart.
    // Older entries are kept to the end, because their index and reference are needed to judge the
    // file.
    std::vector<std::unique_ptr<testing::PlayingSignal>> stretches;
    const auto play = [&]() -> bool {
        // The seed moves on with the number of stretches, so two stretches never carry the same
        // signal and one cannot be taken for another in the file.
        auto playing = testing::PlayingSignal::start(**server, seed + stretches.size(), 30s);
        if (!playing) {
            run.problem = playing.error().description;
            return false;
        }
        stretches.push_back(std::move(*playing));
        return true;
    };
    if (!play()) return run;
    auto process =
        testing::ChildProcess::spawn(testing::commandLine({tambrel, "--out", out}, (*server)->environment()));
    if (!process) {
        run.problem = process.error().description;
        return run;
    }
    if (!(*process)->waitForStdoutLine("READY", 15s)) {
        run.problem = "no READY: " + (*process)->stderrText();
        return run;
    }
    for (const auto outage : scenario.outages) {
        // Waits for a second of the current stretch to be heard before the kill, so that there is
        // something of it to find in the file.
        stretches.back()->waitForHeard(Clock::now(), 1s, 10s);
        const auto killedAt = Clock::now();
        (*server)->kill();
        // The outage counts from just before the kill, so the time the kill itself takes is part
        // of it and not added to it.
        std::this_thread::sleep_until(killedAt + outage);
        if (auto restarted = (*server)->restart()) {
            run.problem = restarted->description;
            return run;
        }
        // The reconnect time starts here, when `restart` has returned, so the server's own
        // start-up is not held against tambrel.
        const auto back = Clock::now();
        // The player starts as the server is back, as a desktop's would,
        // while tambrel's return is watched for.
        bool played = false;
        // Starting the player takes time, and polling must not wait for it. Until the join this
        // thread alone touches `played`, `stretches` and `run.problem`; the polling uses only the
        // server.
        std::thread player([&] { played = play(); });
        const bool listed = testing::waitFor([&] { return tambrelListed(**server); }, 11s, 10ms);
        // Taken before the join, so a slow start of the player does not lengthen the reconnect
        // time.
        const auto listedAt = Clock::now();
        // Must come before any return: destroying a thread that can still be joined ends the
        // program. It also makes `played` readable here.
        player.join();
        if (!played) return run;
        if (!listed) {
            run.problem = "did not come back: " + (*process)->stderrText();
            return run;
        }
        run.reconnectMs.push_back(msBetween(back, listedAt));
    }
    // Gives the last stretch 1.5 s of heard audio before the stop; without it the final restart
    // might leave too little to align.
    stretches.back()->waitForHeard(Clock::now(), 1500ms, 10s);
    double stopMs = 0;
    if (!stopWithSigterm(**process, stopMs, run.problem)) return run;
    const auto view = testing::readWithLibsndfile(out);
    if (!view.opened) {
        run.problem = "file does not open: " + view.error;
        return run;
    }
    // Set by the first stretch, which therefore has no error of its own; the result lists hold one
    // value per restart.
    std::optional<testing::PlayingSignal::Landmark> origin;
    for (std::size_t k = 0; k < stretches.size(); ++k) {
        const auto found = stretches[k]->index().align(view.samples);
        const auto landmark = stretches[k]->landmarkIn(view.samples, found);
        if (!landmark) {
            run.problem = "stretch " + std::to_string(k) + " is not in the file";
            return run;
        }
        if (!origin) {
            origin = landmark;
            continue;
        }
        // Compares two distances from the first stretch, one in the file and one on the test
        // clock. 8000 ms in the file against 8012 ms on the clock gives -12: the audio lies 12 ms
        // early. A file that left out a 5 s outage would come to about -5000.
        const double inFile = testing::millisecondsOf(landmark->recordedFrame - origin->recordedFrame);
        run.timelineErrorMs.push_back(inFile - msBetween(origin->capturedAt, landmark->capturedAt));
        // What the file lacks of the audio played after the restart, beyond what the reference lacks.
        const auto start =
            found.recordedStart >= testing::testRate ? found.recordedStart - testing::testRate : 0;
        // Only the file from a second before the match onward is judged, so earlier stretches do
        // not enter this one's comparison. Samples are interleaved, hence the factor: a match at
        // frame 400000 with 48 kHz stereo starts the copy at frame 352000, sample 704000.
        const testing::Samples tail(view.samples.begin() + start * testing::testChannels, view.samples.end());
        run.missedMs.push_back(testing::millisecondsOf(stretches[k]->judge(tail).ownLossAtStart));
    }
    return run;
}

// Run and scenario belong together by position, so `runs` needs an entry for every scenario, in
// the same order.
std::string restartsTable(const std::vector<RestartScenario>& scenarios, const std::vector<RestartRun>& runs)
{
    std::ostringstream out;
    out << "| scenario | reconnect ms | timeline error ms | audio missed after the restart ms "
           "|\n|---|---|---|---|\n";
    for (std::size_t s = 0; s < scenarios.size(); ++s) {
        const RestartRun& run = runs[s];
        out << "| " << scenarios[s].name << " |";
        if (!run.problem.empty()) {
            // The reason is cut to 60 characters because it may carry a child's whole stderr,
            // which would swamp the table.
            out << " – (" << run.problem.substr(0, 60) << ") | | |\n";
            continue;
        }
        out << " " << range(run.reconnectMs, 0) << " | " << range(run.timelineErrorMs, 1) << " | "
            << range(run.missedMs, 0) << " |\n";
    }
    out << "\nOne run each; ranges over the restarts of a scenario. Reconnect: from the restarted server "
           "answering to tambrel's stream listed on it (polled every 10 ms). Timeline error: where a "
           "stretch played after a restart lies in the file, less when its reference heard it, against "
           "the first stretch (negative: early). Missed: audio of a player started as the server came "
           "back that the file lacks and its reference has (the next try came after it started).\n";
    return out.str();
}

} // namespace tambrel::compare
