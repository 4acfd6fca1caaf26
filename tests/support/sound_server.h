// A private sound server for one test or suite: PulseAudio, or the PipeWire
// stack (pipewire, wireplumber, pipewire-pulse, a session bus of its own),
// each in its own runtime folder with a virtual 48 kHz stereo output that is
// the default. Started through scripts/sound-server; torn down by process id.
#pragma once

#include "platform/error.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_signal.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tambrel::testing {

enum class ServerKind { pulseaudio, pipewire };

// What a restarted server comes back with.
enum class Comeback {
    output,         // the virtual output it started with, the default again
    microphoneOnly, // no output at all, only a microphone (the default source)
};

struct ServerOptions {
    // On PulseAudio, null sinks as a desktop's sound card behaves: no
    // low-latency reader kept on their monitors and rewinds allowed (see
    // scripts/sound-server), so the server runs at the latency its clients
    // ask for. Off, a new recorder gets its first data at once.
    bool desktopSinks = false;
};

std::string nameOf(ServerKind kind);

struct ServerProcess {
    std::string name;
    pid_t pid = 0;
    unsigned long long startTime = 0; // tells a reused pid apart

    // Still running, and still the process that was started.
    bool running() const;
};

class SoundServer {
    struct Key {
        explicit Key() = default;
    };

public:
    SoundServer(Key, ServerKind kind, TempDir dir);
    static Result<std::unique_ptr<SoundServer>> start(ServerKind kind, ServerOptions options = {});
    ~SoundServer(); // stops every process it started
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    ServerKind kind() const { return kind_; }
    // PULSE_SERVER, XDG_RUNTIME_DIR, ... for a client of this server.
    std::map<std::string, std::string> environment() const { return environment_; }
    // For in-process clients; call before any other thread reads the environment.
    void applyToThisProcess() const;
    // A folder of this server's own for scratch files.
    const std::filesystem::path& folder() const { return dir_.path(); }
    // A new file name in that folder.
    std::filesystem::path scratchFile(const std::string& stem, const std::string& extension) const;

    std::string defaultSinkName() const;
    std::string defaultSourceName() const;
    // The virtual output the server started with.
    std::string mainSinkName() const { return "tambrel_out"; }
    Status addSink(const std::string& name, int rate = 48000, int channels = 2);
    Status setDefaultSink(const std::string& name);
    Status removeSink(const std::string& name);
    // Moves the recording that process `pid` makes onto `source`, as the
    // recorder moves its own when it follows the default output.
    Status moveRecording(pid_t pid, const std::string& source);
    // A capture device that is not a monitor, made the default source, as a
    // microphone on a desktop would be.
    Status addMicrophone(const std::string& name);

    // PipeWire only: forces the graph's quantum (0 lets the graph choose again)
    // and gives the driver a moment to run with it.
    Status forceQuantum(int frames);

    // The sink of every playback stream, by name.
    std::vector<std::string> playbackSinks() const;
    // One line for a failure message: the default output, and where the
    // server has put each client's recording and playback right now.
    std::string streamsNow() const;

    // Runs pactl against this server.
    Result<std::string> pactl(std::vector<std::string> args) const;

    // SIGKILL the server processes (not its session bus). On PulseAudio the
    // harness keeps a low-latency reader on each null sink's monitor (see
    // scripts/sound-server); it dies with the server.
    void kill();
    // After kill(): the server starts again on the same sockets (on PipeWire
    // pipewire, wireplumber and pipewire-pulse; the session bus stayed) and
    // answers. The graph's forced quantum, if any, holds from its start.
    Status restart(Comeback comeback = Comeback::output);
    // The process that serves the pulse protocol still runs.
    bool alive() const;
    const std::vector<ServerProcess>& processes() const { return processes_; }

private:
    Status readStartOutput(const std::string& exports);
    void readProcesses();
    Status waitFor(const std::string& what, const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool listed(const std::string& kind, const std::string& name) const;

    ServerKind kind_;
    TempDir dir_;
    std::map<std::string, std::string> environment_;
    std::vector<ServerProcess> processes_;
    mutable std::atomic<int> scratchFiles_{0}; // atomic: players may start from several threads
    int forcedQuantum_ = 0;                    // the test's thread only
};

// pacat playing interleaved int16 stereo 48 kHz into a sink.
class Player {
    struct Key {
        explicit Key() = default;
    };

public:
    Player(Key, std::unique_ptr<ChildProcess> process) : process_(std::move(process)) {}
    // An empty sink plays to the default output. Both servers move a player
    // to the new default output when the default changes, named sink or not.
    // A latency of 0 leaves it to the server, as an ordinary player does.
    static Result<std::unique_ptr<Player>> start(const SoundServer& server, const Samples& samples,
                                                 const std::string& sink = {}, int latencyMs = 20);
    ~Player() = default; // the process is killed with its ChildProcess

    // The player has played everything and exited cleanly.
    Status waitForEnd(std::chrono::milliseconds timeout);
    void stop();
    Clock::time_point startedAt() const { return process_->spawnedAt(); }
    pid_t pid() const { return process_->pid(); }

private:
    std::unique_ptr<ChildProcess> process_;
};

// parecord writing raw frames to a pipe: a reference of what a source
// delivered, and when.
class RawRecorder {
    struct Key {
        explicit Key() = default;
    };

public:
    RawRecorder(Key, std::unique_ptr<ChildProcess> process) : process_(std::move(process)) {}
    // An empty source records the default output's monitor; latencyMs 0: the
    // server's ordinary latency.
    static Result<std::unique_ptr<RawRecorder>> start(const SoundServer& server,
                                                      const std::string& source = {}, int latencyMs = 10);

    bool waitForFrames(std::int64_t frames, std::chrono::milliseconds timeout);
    std::int64_t framesBy(Clock::time_point moment) const;
    std::optional<Clock::time_point> arrivalOf(std::int64_t frame) const;
    // When the source captured this frame, as closely as the arrivals tell:
    // the earliest moment any read within a second after it allows (a read
    // that came late only says the frame was older). Nothing for a frame not
    // yet heard.
    std::optional<Clock::time_point> capturedAt(std::int64_t frame) const;
    Samples samples() const;
    void stop();
    ChildProcess& process() { return *process_; }
    const ChildProcess& process() const { return *process_; }

private:
    std::unique_ptr<ChildProcess> process_;
};

// Whether a server that cannot start fails the test rather than skipping it.
bool everythingMustRun();

} // namespace tambrel::testing
