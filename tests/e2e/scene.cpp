#include "tests/e2e/scene.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace tambrel::testing {

Result<std::unique_ptr<ChildProcess>> spawnIsolated(const std::map<std::string, std::string>& environment,
                                                    std::vector<std::string> argv,
                                                    const std::string& workingDirectory)
{
    SpawnOptions options = commandLine(std::move(argv), environment);
    // The user's own server must never be what a test records.
    options.unsetEnvironment = {"PULSE_SERVER",         "XDG_RUNTIME_DIR",          "PULSE_RUNTIME_PATH",
                                "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "PULSE_CLIENTCONFIG"};
    options.workingDirectory = workingDirectory;
    return ChildProcess::spawn(std::move(options));
}

Result<std::unique_ptr<ChildProcess>> spawnTambrel(const std::map<std::string, std::string>& environment,
                                                   const std::vector<std::string>& arguments,
                                                   const std::string& workingDirectory)
{
    std::vector<std::string> argv = {TAMBREL_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return spawnIsolated(environment, std::move(argv), workingDirectory);
}

Result<std::unique_ptr<ChildProcess>> spawnTambrel(const SoundServer& server, const std::string& outPath)
{
    return spawnTambrel(server.environment(), {"--out", outPath});
}

Samples expectReadableCaf(const std::string& path, FileEnd end)
{
    // Past the size in the header, a recording cut off may hold the writer's
    // last write, not yet synced and claimed: within the 500 ms crash window.
    const std::int64_t tailFrames = end == FileEnd::cutOff ? 24000 : 0;
    auto views = readWithAllReaders(path);
    for (const auto& view : views) {
        EXPECT_TRUE(view.isCafStereo48k()) << view.describe() << " " << view.error;
        if (view.headerFrames >= 0) {
            EXPECT_LE(std::abs(view.frames() - std::int64_t(view.headerFrames)), tailFrames)
                << view.describe();
        }
    }
    const Samples& reference = views.front().samples;
    // Equal, or for a cut-off file equal up to where the shorter one ends.
    const auto agree = [&](const Samples& other) {
        if (end == FileEnd::finished) return other == reference;
        const std::size_t common = std::min(reference.size(), other.size());
        const std::size_t apart = std::max(reference.size(), other.size()) - common;
        return apart <= std::size_t(tailFrames) * 2 &&
               std::equal(reference.begin(), reference.begin() + std::ptrdiff_t(common), other.begin());
    };
    for (std::size_t i = 1; i < views.size(); ++i) {
        EXPECT_TRUE(agree(views[i].samples))
            << views[i].reader << " decodes other samples than libsndfile: " << views[i].describe() << " vs "
            << views.front().describe();
    }
    return reference;
}

void expectExactUpTo(PlayingSignal& playing, const Samples& recorded, Clock::time_point moment,
                     const std::string& measure, double limitMs)
{
    // A block that every reader gets garbled or missing (a graph cycle the
    // server missed, a player starved of CPU) is the server's doing; a fault
    // the reference did not also get is ours.
    const ReferenceComparison judged = playing.judge(recorded);
    EXPECT_TRUE(judged.exactButForTheServer()) << judged.describe();
    const Alignment& alignment = judged.recording;
    auto heard = playing.heardBy(moment);
    ASSERT_TRUE(heard) << "the reference recorder did not hear the signal intact";
    ASSERT_LT(*heard, playing.index().frames()) << "the signal ended before the moment measured";
    const double missingMs = millisecondsOf(*heard - alignment.playedEnd);
    reportMeasure(measure, missingMs, "ms");
    EXPECT_LT(missingMs, limitMs) << alignment.describe();
}

void reportMeasure(const std::string& name, double value, const std::string& unit)
{
    std::cout << "[  measure ] " << name << " = " << value << " " << unit << std::endl;
    ::testing::Test::RecordProperty(name, std::to_string(value));
}

} // namespace tambrel::testing
