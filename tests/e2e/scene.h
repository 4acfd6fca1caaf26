// What every end-to-end test sets up: a private sound server, a known signal
// playing into its default output, a reference recorder that notes what the
// server delivered and when, and the real tambrel binary recording it.
#pragma once

#include "tests/support/audio_file.h"
#include "tests/support/child_process.h"
#include "tests/support/playing_signal.h"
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

// Spawns a command that sees none of the user's sound server settings: only
// those in `environment` (a test server's, or none).
Result<std::unique_ptr<ChildProcess>> spawnIsolated(const std::map<std::string, std::string>& environment,
                                                    std::vector<std::string> argv,
                                                    const std::string& workingDirectory = {});
// The real binary with these arguments, spawned that way.
Result<std::unique_ptr<ChildProcess>> spawnTambrel(const std::map<std::string, std::string>& environment,
                                                   const std::vector<std::string>& arguments,
                                                   const std::string& workingDirectory = {});
Result<std::unique_ptr<ChildProcess>> spawnTambrel(const SoundServer& server, const std::string& outPath);

// Checks a file in all three readers: right format, same samples. Gives
// libsndfile's samples. A file cut off by a kill may hold up to one header
// update's worth of audio past the size its header gives, and readers differ
// on whether they decode that tail: there they must agree on all before it.
enum class FileEnd { finished, cutOff };
Samples expectReadableCaf(const std::string& path, FileEnd end = FileEnd::finished);

// Expects the recording to be the played signal, exact, and to end less than
// limitMs before what the server had played by `moment`; reports that
// shortfall as `measure`.
void expectExactUpTo(PlayingSignal& playing, const Samples& recorded, Clock::time_point moment,
                     const std::string& measure, double limitMs);

inline double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Prints a measured value with the test's output and records it in the XML report.
void reportMeasure(const std::string& name, double value, const std::string& unit);

} // namespace tambrel::testing
