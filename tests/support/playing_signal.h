// A known signal playing into a sink while a reference recorder on that
// sink's monitor notes what the server delivered and when: the yardstick for
// what a recorder under test should have captured by a given moment.
#pragma once

#include "tests/support/child_process.h"
#include "tests/support/reference_comparison.h"
#include "tests/support/sound_server.h"
#include "tests/support/test_signal.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tambrel::testing {

// A signal playing into a sink, heard by a reference recorder on its monitor.
class PlayingSignal {
public:
    // Starts the reference first, so it hears the signal from its start.
    // The latencies are the reference's and the player's (see RawRecorder and Player).
    static Result<std::unique_ptr<PlayingSignal>>
    start(const SoundServer& server, std::uint64_t seed, std::chrono::milliseconds length,
          const std::string& sink = {}, int referenceLatencyMs = 10, int playerLatencyMs = 20);

    const Samples& samples() const { return samples_; }
    const SignalIndex& index() const { return *index_; }
    RawRecorder& reference() { return *reference_; }
    Player& player() { return *player_; }

    // Waits until the reference has received this much more audio than it had at `since`.
    bool waitForHeard(Clock::time_point since, std::chrono::milliseconds amount,
                      std::chrono::milliseconds timeout);
    // What the reference has done so far, for a failure message: how much it
    // heard, and how it ended if it did.
    std::string describeReference() const;
    // The played frame up to which the reference had heard the signal by `moment`.
    std::optional<std::int64_t> heardBy(Clock::time_point moment);
    // When the reference heard this played frame.
    std::optional<Clock::time_point> heardAt(std::int64_t playedFrame);
    // When the played frame was captured, as the reference's arrivals place it
    // (see RawRecorder::capturedAt).
    std::optional<Clock::time_point> capturedAt(std::int64_t playedFrame);
    // A frame of this signal 50 ms into what `recorded` holds of it (found
    // there as `found`): where it is in the recording, and when the reference
    // says it was captured. Two of them, of two signals, tell whether the
    // recording's distance between the signals is the time between them.
    // Close to where the recording placed its first audio of the signal:
    // the server can later shift a reader's deliveries for good without a
    // frame missing (seen: a reference 20 ms later from 300 ms into a
    // stretch, one graph cycle, its audio frame for frame what the file
    // held), and a landmark past that would take the shift for the file's.
    struct Landmark {
        std::int64_t recordedFrame = 0;
        Clock::time_point capturedAt;
    };
    std::optional<Landmark> landmarkIn(const Samples& recorded, const Alignment& found);
    // A recording of the same output against what the reference heard so far.
    ReferenceComparison judge(const Samples& recorded) const;

    PlayingSignal(Samples samples, std::unique_ptr<RawRecorder> reference);
    void setPlayer(std::unique_ptr<Player> player) { player_ = std::move(player); }

private:
    // The frame of the reference that holds the played frame.
    std::optional<std::int64_t> referenceFrameOf(std::int64_t playedFrame) const;

    Samples samples_;
    std::unique_ptr<SignalIndex> index_;
    std::unique_ptr<RawRecorder> reference_;
    std::unique_ptr<Player> player_;
};

} // namespace tambrel::testing
