#include "tests/e2e/scene.h"

#include <iostream>
#include <thread>

namespace tambrel::testing {

Result<std::unique_ptr<ChildProcess>> spawnTambrel(const std::map<std::string, std::string>& environment,
                                                   const std::vector<std::string>& arguments,
                                                   const std::string& workingDirectory)
{
    std::vector<std::string> argv = {TAMBREL_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SpawnOptions options = commandLine(std::move(argv), environment);
    // The user's own server must never be what a test records.
    options.unsetEnvironment = {"PULSE_SERVER", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PIPEWIRE_RUNTIME_DIR",
                                "DBUS_SESSION_BUS_ADDRESS", "PULSE_CLIENTCONFIG"};
    options.workingDirectory = workingDirectory;
    return ChildProcess::spawn(std::move(options));
}

Result<std::unique_ptr<ChildProcess>> spawnTambrel(const SoundServer& server, const std::string& outPath)
{
    return spawnTambrel(server.environment(), {"--out", outPath});
}

PlayingSignal::PlayingSignal(Samples samples, std::unique_ptr<RawRecorder> reference)
    : samples_(std::move(samples)),
      index_(std::make_unique<SignalIndex>(samples_)),
      reference_(std::move(reference))
{
}

Result<std::unique_ptr<PlayingSignal>> PlayingSignal::start(const SoundServer& server, std::uint64_t seed,
                                                            std::chrono::seconds length, const std::string& sink)
{
    const std::string monitor = (sink.empty() ? server.defaultSinkName() : sink) + ".monitor";
    auto reference = RawRecorder::start(server, monitor);
    if (!reference)
        return reference.error();
    // The reference must be running before the signal starts.
    if (!(*reference)->waitForFrames(testRate / 50, 10s))
        return Error{"tambrel.testing", 3, "the reference recorder heard nothing: " +
                                               (*reference)->process().stderrText()};
    auto playing = std::make_unique<PlayingSignal>(makeTestSignal(seed, length.count() * testRate),
                                                   std::move(*reference));
    auto player = Player::start(server, playing->samples(), sink);
    if (!player)
        return player.error();
    playing->setPlayer(std::move(*player));
    return playing;
}

bool PlayingSignal::waitForHeard(Clock::time_point since, std::chrono::milliseconds amount,
                                 std::chrono::milliseconds timeout)
{
    const auto frames = reference_->framesBy(since) + amount.count() * testRate / 1000;
    return reference_->waitForFrames(frames, timeout);
}

std::optional<std::int64_t> PlayingSignal::heardBy(Clock::time_point moment)
{
    // Looked up near the moment itself, so that a hiccup of the reference
    // earlier on does not matter.
    const Samples heard = reference_->samples();
    const std::int64_t frames = reference_->framesBy(moment);
    for (std::int64_t at = frames - 64; at >= 0 && at > frames - testRate; at -= 32)
        if (auto position = index_->positionOf(heard, at))
            return std::min(index_->frames(), *position + (frames - at));
    return std::nullopt;
}

std::optional<Clock::time_point> PlayingSignal::heardAt(std::int64_t playedFrame)
{
    const Samples heard = reference_->samples();
    const Alignment a = index_->align(heard);
    if (!a.found || playedFrame < a.playedStart || playedFrame >= a.playedEnd)
        return std::nullopt;
    // Lines the frame up from the nearest stretch of the reference before it.
    std::int64_t recordedAt = playedFrame - a.playedStart + a.recordedStart;
    for (const auto& d : a.discontinuities)
        if (d.playedFrame <= playedFrame)
            recordedAt += d.inserted - d.dropped;
    return reference_->arrivalOf(recordedAt);
}

Samples expectReadableCaf(const std::string& path)
{
    auto views = readWithAllReaders(path);
    for (const auto& view : views) {
        EXPECT_TRUE(view.isCafStereo48k()) << view.describe() << " " << view.error;
        if (view.headerFrames >= 0) {
            EXPECT_EQ(view.headerFrames, view.frames()) << view.describe();
        }
    }
    const Samples& reference = views.front().samples;
    for (std::size_t i = 1; i < views.size(); ++i) {
        EXPECT_TRUE(views[i].samples == reference)
            << views[i].reader << " decodes other samples than libsndfile: " << views[i].describe() << " vs "
            << views.front().describe();
    }
    return reference;
}

void reportMeasure(const std::string& name, double value, const std::string& unit)
{
    std::cout << "[  measure ] " << name << " = " << value << " " << unit << std::endl;
    ::testing::Test::RecordProperty(name, std::to_string(value));
}

} // namespace tambrel::testing
