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
