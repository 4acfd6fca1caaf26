// What every end-to-end test sets up: a private sound server, a known signal
// playing into its default output, a reference recorder that notes what the
// server delivered and when, and the real tambrel binary recording it.
#pragma once

#include "tests/support/audio_file.h"
#include "tests/support/child_process.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tambrel::testing {

using namespace std::chrono_literals;

// Generous: sanitizer builds on a small CI machine are slow to start.
inline constexpr auto readyTimeout = 15s;
inline constexpr auto exitTimeout = 10s;

Result<std::unique_ptr<ChildProcess>> spawnTambrel(const std::map<std::string, std::string>& environment,
                                                   const std::vector<std::string>& arguments,
                                                   const std::string& workingDirectory = {});
Result<std::unique_ptr<ChildProcess>> spawnTambrel(const SoundServer& server, const std::string& outPath);

// A signal playing into a sink, heard by a reference recorder on its monitor.
class PlayingSignal {
public:
    // Starts the reference first, so it hears the signal from its start.
    static Result<std::unique_ptr<PlayingSignal>> start(const SoundServer& server, std::uint64_t seed,
                                                        std::chrono::seconds length, const std::string& sink = {});

    const Samples& samples() const { return samples_; }
    const SignalIndex& index() const { return *index_; }
    RawRecorder& reference() { return *reference_; }
    Player& player() { return *player_; }

    // Waits until the reference has heard this much more signal than it had at `since`.
    bool waitForHeard(Clock::time_point since, std::chrono::milliseconds amount, std::chrono::milliseconds timeout);
    // The played frame up to which the reference had heard the signal by `moment`.
    std::optional<std::int64_t> heardBy(Clock::time_point moment);
    // When the reference heard this played frame.
    std::optional<Clock::time_point> heardAt(std::int64_t playedFrame);

    PlayingSignal(Samples samples, std::unique_ptr<RawRecorder> reference);
    void setPlayer(std::unique_ptr<Player> player) { player_ = std::move(player); }

private:
    Samples samples_;
    std::unique_ptr<SignalIndex> index_;
    std::unique_ptr<RawRecorder> reference_;
    std::unique_ptr<Player> player_;
};

// Checks a finished file in all three readers: right format, same samples.
// Gives libsndfile's samples.
Samples expectReadableCaf(const std::string& path);

// Prints a measured value with the test's output and records it in the XML report.
void reportMeasure(const std::string& name, double value, const std::string& unit);

} // namespace tambrel::testing
