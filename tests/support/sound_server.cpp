/*
 * Starts and controls a private PulseAudio or PipeWire server for tests by running a helper script
 * and command-line clients, and reads their text output back. SoundServer::start creates the
 * folder, runs the script, and keeps the exported variables and the recorded pids; later pactl,
 * player and recorder commands get that same environment. Methods that change the server usually
 * issue a command and then poll until a listing shows the change. The pid list is a snapshot, read
 * again after steps that can add or replace processes. An empty Status means success throughout,
 * so a filled one carries the error.
 */
#include "tests/support/sound_server.h"

#include "tests/support/kept_evidence.h"
#include "tests/support/wait.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace tambrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* scriptPath = TAMBREL_SOUND_SERVER_SCRIPT;

Error harnessError(const std::string& text)
{
    return Error{"tambrel.testing", 2, text};
}

// A text of nothing but blanks becomes empty: find_last_not_of then gives npos, npos + 1 wraps to
// 0, and the first erase clears the whole string.
std::string trimmed(std::string text)
{
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    text.erase(0, text.find_first_not_of(" \t\r\n"));
    return text;
}

// The script quotes values with printf %q; our values need only backslashes undone.
std::string unquoted(const std::string& value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

// The servers' own logs in their folder.
std::vector<std::filesystem::path> logsIn(const std::filesystem::path& dir)
{
    std::vector<std::filesystem::path> logs;
    // With the error code passed in, a folder that cannot be opened gives an empty list instead of
    // an exception, which matters because the destructor calls this too.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.path().extension() == ".log") logs.push_back(entry.path());
    return logs;
}

// Gathers the last five lines of each log under its file name, for use inside a failure message.
std::string tailOfLogs(const std::filesystem::path& dir)
{
    std::string text;
    for (const auto& log : logsIn(dir)) {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        text += "\n--- " + log.filename().string() + ":";
        // The size is tested before subtracting because it is unsigned: 8 lines start at index 3,
        // while 2 lines would wrap to a huge index without the test.
        for (std::size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i)
            text += "\n" + lines[i];
    }
    return text;
}

// Empty columns between two tabs are kept, so later columns hold their positions; an empty column
// at the end of the line is not reported.
std::vector<std::string> columnsOf(const std::string& line)
{
    std::vector<std::string> columns;
    std::istringstream in(line);
    for (std::string column; std::getline(in, column, '\t');)
        columns.push_back(column);
    return columns;
}

// Index (first column) to the given column of a pactl short listing.
std::map<std::string, std::string> namesByIndex(const std::string& listing, std::size_t nameColumn)
{
    std::map<std::string, std::string> names;
    std::istringstream lines(listing);
    // Rows too short to have the wanted column are left out, so a lookup must allow for a missing
    // index.
    for (std::string line; std::getline(lines, line);)
        if (auto columns = columnsOf(line); columns.size() > nameColumn)
            names[columns[0]] = columns[nameColumn];
    return names;
}

} // namespace

// The result is also the argument that tells the script which server to start, so these spellings
// must match what it accepts.
std::string nameOf(ServerKind kind)
{
    return kind == ServerKind::pulseaudio ? "pulseaudio" : "pipewire";
}

bool everythingMustRun()
{
    for (const char* name : {"CI", "TAMBREL_REQUIRE_SOUND_SERVERS"}) {
        const char* value = std::getenv(name);
        // Unset, empty, "0" and "false" count as off, and one variable that is on is enough. The
        // comparison is exact: "False" counts as on.
        if (value && *value && std::string(value) != "0" && std::string(value) != "false") return true;
    }
    return false;
}

// A pid alone is not enough, since the kernel reuses them: the start time in /proc must also equal
// the recorded one.
bool ServerProcess::running() const
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    // The second field is the program's name in parentheses and may itself hold spaces or ")", so
    // splitting starts after the last ")". Skipping two characters passes the ")" and the space
    // behind it.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> rest;
    for (std::string field; fields >> field;)
        rest.push_back(field);
    // rest begins at the third field of the stat line, so rest[0] is the state and rest[19] is
    // field 22, the start time in clock ticks since boot. A zombie (Z) or dead (X) process counts
    // as not running even if its parent has not reaped it yet.
    if (rest.size() < 20 || rest[0] == "Z" || rest[0] == "X") return false;
    return std::stoull(rest[19]) == startTime;
}

// Public so that make_unique can call it, but Key is private to the class, so outside code has to
// go through start().
SoundServer::SoundServer(Key, ServerKind kind, TempDir dir) : kind_(kind), dir_(std::move(dir)) {}

Result<std::unique_ptr<SoundServer>> SoundServer::start(ServerKind kind, ServerOptions options)
{
    auto dir = TempDir::create("/tmp/tambrel-snd-");
    if (!dir) return dir.error();
    const std::string folder = dir->path().string();
    // This process owns the server: should it die without tearing down, the
    // script's watcher stops the server.
    std::map<std::string, std::string> environment;
    if (options.desktopSinks) environment["TAMBREL_PULSE_DESKTOP"] = "1";
    auto started = runCommand(
        commandLine({scriptPath, "start", nameOf(kind), folder, std::to_string(::getpid())}, environment),
        30s);
    if (!started || !started->ok()) {
        std::string why = started ? trimmed(started->err) + " (" + started->exit.describe() + ")"
                                  : started.error().description;
        // The logs are read before the stop command runs, so the message shows them as the failed
        // start left them.
        why += tailOfLogs(dir->path());
        // A failed start may leave some processes up, and no SoundServer exists yet whose
        // destructor would stop them.
        runCommand(commandLine({scriptPath, "stop", folder}));
        return harnessError("scripts/sound-server start " + nameOf(kind) + " failed: " + why);
    }
    auto server = std::make_unique<SoundServer>(Key{}, kind, std::move(*dir));
    // The object already owns the folder and the server here, so returning the error destroys it
    // and its destructor stops what was started.
    if (auto failed = server->readStartOutput(started->out)) return *failed;
    return server;
}

// Takes the script's standard output and keeps its "export NAME=value" lines, passing over the
// others. Clients cannot find the server without PULSE_SERVER, so its absence fails the start.
Status SoundServer::readStartOutput(const std::string& exports)
{
    std::istringstream lines(exports);
    for (std::string line; std::getline(lines, line);) {
        const std::string prefix = "export ";
        if (line.rfind(prefix, 0) != 0) continue;
        // The first "=" ends the name, so a value may contain more of them. In "export
        // PULSE_SERVER=x" it sits at 19, and the name is the 12 characters from position 7.
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        environment_[line.substr(prefix.size(), eq - prefix.size())] = unquoted(line.substr(eq + 1));
    }
    if (!environment_.count("PULSE_SERVER"))
        return harnessError("scripts/sound-server printed no PULSE_SERVER");
    readProcesses();
    return std::nullopt;
}

void SoundServer::readProcesses()
{
    // Replaces the list rather than adding to it, so processes from before a restart do not
    // linger. Each record is a name, a pid and a start time separated by blanks; reading stops at
    // the first one that does not parse, and a missing file leaves the list empty.
    processes_.clear();
    std::ifstream pids(dir_.path() / "pids");
    for (ServerProcess process; pids >> process.name >> process.pid >> process.startTime;)
        processes_.push_back(process);
}

SoundServer::~SoundServer()
{
    runCommand(commandLine({scriptPath, "stop", dir_.path().string()}), 10s);
    // Whatever the script could not stop, by the pids it recorded.
    for (const auto& process : processes_)
        if (process.running()) ::kill(process.pid, SIGKILL);
    // A failed test keeps the servers' own logs with its other evidence: a
    // fault on the server's side shows only there.
    KeptEvidence evidence;
    // Members are destroyed only after this body ends, so dir_ still exists while the logs are
    // handed over.
    for (const auto& log : logsIn(dir_.path()))
        evidence.file(log.filename().string(), log);
}

std::filesystem::path SoundServer::scratchFile(const std::string& stem, const std::string& extension) const
{
    // The counter is shared by all stems: "play" and then "rec" give play-0 and rec-1. Only the
    // name is made here; the caller creates the file.
    return dir_.path() / (stem + "-" + std::to_string(scratchFiles_++) + extension);
}

void SoundServer::applyToThisProcess() const
{
    // The final 1 overwrites variables that are already set, so a desktop session's own
    // PULSE_SERVER does not win over this server's.
    for (const auto& [name, value] : environment_)
        ::setenv(name.c_str(), value.c_str(), 1);
}

Result<std::string> SoundServer::pactl(std::vector<std::string> args) const
{
    args.insert(args.begin(), "pactl");
    // Built before args is moved into the command line below. Error messages carry only the
    // subcommand, such as "pactl unload-module".
    std::string what = args.size() > 1 ? "pactl " + args[1] : "pactl";
    auto result = runCommand(commandLine(std::move(args), environment_), 10s);
    if (!result) return result.error();
    if (!result->ok())
        return harnessError(what + " failed: " + trimmed(result->err) + " (" + result->exit.describe() + ")");
    // Trimming removes the closing newline, so a single name in the output compares equal to the
    // name a caller expects.
    return trimmed(result->out);
}

Status SoundServer::waitFor(const std::string& what, const std::function<bool()>& condition,
                            std::chrono::milliseconds timeout) const
{
    // Each look runs pactl: every 10 ms is often enough.
    if (testing::waitFor(condition, timeout, 10ms)) return std::nullopt;
    return harnessError("timed out waiting for " + what + " on " + nameOf(kind_));
}

// Compares the whole second column, so "out" does not match "out2". A pactl call that fails gives
// false, the same as a name that is absent.
bool SoundServer::listed(const std::string& kind, const std::string& name) const
{
    auto list = pactl({"list", "short", kind});
    if (!list) return false;
    std::istringstream lines(*list);
    for (std::string line; std::getline(lines, line);) {
        auto columns = columnsOf(line);
        if (columns.size() > 1 && columns[1] == name) return true;
    }
    return false;
}

// Gives an empty string when pactl fails, which lets a wait for a given name simply look again.
std::string SoundServer::defaultSinkName() const
{
    auto name = pactl({"get-default-sink"});
    return name ? *name : std::string();
}

std::string SoundServer::defaultSourceName() const
{
    auto name = pactl({"get-default-source"});
    return name ? *name : std::string();
}

Status SoundServer::addSink(const std::string& name, int rate, int channels)
{
    auto added = runCommand(commandLine({scriptPath, "add-sink", dir_.path().string(), name,
                                         std::to_string(rate), std::to_string(channels)}),
                            20s);
    if (!added) return added.error();
    if (!added->ok()) return harnessError("scripts/sound-server add-sink failed: " + trimmed(added->err));
    // The script may have recorded more processes for the new sink; they must be in the list for
    // the destructor and kill() to reach them.
    readProcesses();
    return std::nullopt;
}

Status SoundServer::setDefaultSink(const std::string& name)
{
    if (auto set = pactl({"set-default-sink", name}); !set) return set.error();
    // On PipeWire the session manager applies the choice, a moment later.
    return waitFor("default sink " + name, [&] { return defaultSinkName() == name; });
}

// A sink is removed by unloading the module that made it, so the module is looked up by its
// sink_name argument first. Success is reported once the sink has left the listing.
Status SoundServer::removeSink(const std::string& name)
{
    auto modules = pactl({"list", "short", "modules"});
    if (!modules) return modules.error();
    std::string index;
    std::istringstream lines(*modules);
    for (std::string line; std::getline(lines, line);) {
        auto columns = columnsOf(line);
        // Modules loaded without arguments have no third column to search.
        if (columns.size() < 3) continue;
        // The arguments are split at blanks and compared whole, so removing "a" does not unload
        // the module with "sink_name=ab".
        std::istringstream args(columns[2]);
        for (std::string arg; args >> arg;)
            if (arg == "sink_name=" + name) index = columns[0];
    }
    if (index.empty()) return harnessError("no module made sink " + name);
    if (auto unloaded = pactl({"unload-module", index}); !unloaded) return unloaded.error();
    return waitFor("sink " + name + " to go", [&] { return !listed("sinks", name); });
}

Status SoundServer::forceQuantum(int frames)
{
    if (kind_ != ServerKind::pipewire) return harnessError("only PipeWire has a graph quantum");
    auto set = runCommand(
        commandLine({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(frames)},
                    environment_),
        10s);
    if (!set) return set.error();
    if (!set->ok()) return harnessError("pw-metadata failed: " + trimmed(set->err));
    // Remembered only after the command succeeded, because restart() passes the value on to the
    // new graph. Zero means nothing is forced, and restart() then passes nothing.
    forcedQuantum_ = frames;
    // The driver takes the new quantum at its next cycle; a few cycles of the
    // largest one are enough.
    std::this_thread::sleep_for(200ms);
    return std::nullopt;
}

Status SoundServer::addMicrophone(const std::string& name)
{
    // pipewire-pulse has no null source; a null sink of the source class is one.
    std::vector<std::string> args =
        kind_ == ServerKind::pulseaudio
            ? std::vector<std::string>{"load-module", "module-null-source", "source_name=" + name,
                                       "rate=48000",  "format=s16le",       "channels=2"}
            : std::vector<std::string>{"load-module",       "module-null-sink",
                                       "sink_name=" + name, "media.class=Audio/Source/Virtual",
                                       "rate=48000",        "channels=2"};
    // The order matters: the source must be listed before it can be made the default, and the
    // default is then polled as well, since either change may show only after pactl has returned.
    if (auto loaded = pactl(args); !loaded) return loaded.error();
    if (auto listedNow = waitFor("source " + name, [&] { return listed("sources", name); })) return listedNow;
    if (auto set = pactl({"set-default-source", name}); !set) return set.error();
    return waitFor("default source " + name, [&] { return defaultSourceName() == name; });
}

// Finds the recording's index by process id in the long listing, then asks for the move and checks
// the short listings until the recording is on the source. If the process has several recordings,
// the last one listed is moved.
Status SoundServer::moveRecording(pid_t pid, const std::string& source)
{
    auto outputs = pactl({"list", "source-outputs"});
    if (!outputs) return outputs.error();
    // "Source Output #12" opens each one; its properties name the process.
    std::string index;
    std::string current;
    std::istringstream lines(*outputs);
    const std::string marker = "Source Output #";
    // The closing quote is part of the search text, so process 12 does not match "123".
    const std::string process = "application.process.id = \"" + std::to_string(pid) + "\"";
    for (std::string line; std::getline(lines, line);) {
        // Remembers the entry being read, "12" for "Source Output #12", because the process id
        // comes on a later line of the same entry.
        if (line.rfind(marker, 0) == 0) current = line.substr(marker.size());
        if (line.find(process) != std::string::npos && !current.empty()) index = current;
    }
    if (index.empty())
        return harnessError("no recording of process " + std::to_string(pid) + " on the server");
    // pipewire-pulse acknowledges a move and may lose it when the client that
    // asked goes away at once, as pactl does: look until the recording sits
    // on the source, and ask again.
    const auto onSource = [&] {
        // The short listing of recordings names the source by index, not by name, so the name is
        // first turned into its index. Both are read afresh at each look; a source that is not
        // listed never counts as reached.
        auto sources = pactl({"list", "short", "sources"});
        auto recordings = pactl({"list", "short", "source-outputs"});
        if (!sources || !recordings) return false;
        std::string sourceIndex;
        std::istringstream sourceLines(*sources);
        for (std::string line; std::getline(sourceLines, line);)
            if (auto columns = columnsOf(line); columns.size() > 1 && columns[1] == source)
                sourceIndex = columns[0];
        std::istringstream recordingLines(*recordings);
        for (std::string line; std::getline(recordingLines, line);)
            if (auto columns = columnsOf(line); columns.size() > 1 && columns[0] == index)
                return !sourceIndex.empty() && columns[1] == sourceIndex;
        return false;
    };
    // An empty Status from the wait means the recording has arrived. Otherwise the move is sent
    // again, up to five times with about half a second of looking after each.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (auto moved = pactl({"move-source-output", index, source}); !moved) return moved.error();
        if (!waitFor("recording " + index + " on " + source, onSource, 500ms)) return std::nullopt;
    }
    return harnessError("recording " + index + " of process " + std::to_string(pid) + " did not move to " +
                        source);
}

// Joins two listings: the streams give a sink index, the sinks give its name. There is one entry
// for each stream, so a sink with two players appears twice. An empty result means either no
// streams or a failed pactl call.
std::vector<std::string> SoundServer::playbackSinks() const
{
    std::vector<std::string> result;
    auto sinks = pactl({"list", "short", "sinks"});
    auto inputs = pactl({"list", "short", "sink-inputs"});
    if (!sinks || !inputs) return result;
    auto sinkNames = namesByIndex(*sinks, 1);
    std::istringstream inputLines(*inputs);
    // The two listings are taken one after the other, so a sink may be missing from the first; its
    // bare index then stands in for the name.
    for (std::string line; std::getline(inputLines, line);)
        if (auto columns = columnsOf(line); columns.size() > 1)
            result.push_back(sinkNames.count(columns[1]) ? sinkNames[columns[1]] : columns[1]);
    return result;
}

std::string SoundServer::streamsNow() const
{
    // A device's name is its listing's second column, a client's its third.
    const auto namesOf = [&](const char* kind, std::size_t nameColumn) {
        auto list = pactl({"list", "short", kind});
        return list ? namesByIndex(*list, nameColumn) : std::map<std::string, std::string>();
    };
    auto clients = namesOf("clients", 2);
    // Writes each stream as " client->device", for example " pacat->tambrel_out", falling back to
    // the index where a name is not known. A failed listing only leaves its part empty, so the
    // line can still be built while the server is down.
    const auto streams = [&](const char* kind, std::map<std::string, std::string> devices) {
        std::string text;
        if (auto list = pactl({"list", "short", kind})) {
            std::istringstream lines(*list);
            for (std::string line; std::getline(lines, line);)
                if (auto columns = columnsOf(line); columns.size() > 2)
                    text += " " + (clients.count(columns[2]) ? clients[columns[2]] : columns[2]) + "->" +
                            (devices.count(columns[1]) ? devices[columns[1]] : columns[1]);
        }
        return text;
    };
    auto defaultSink = pactl({"get-default-sink"});
    return "default " + (defaultSink ? *defaultSink : defaultSink.error().description) +
           "; recordings:" + streams("source-outputs", namesOf("sources", 1)) +
           "; players:" + streams("sink-inputs", namesOf("sinks", 1));
}

// Returns after the processes are gone or the wait has run out. The session bus is skipped both
// when killing and when waiting, because restart() on PipeWire relies on it still being there.
void SoundServer::kill()
{
    // By the pids the script recorded last: a restart may have recorded more
    // since this list was read.
    readProcesses();
    for (const auto& process : processes_)
        if (process.name != "dbus" && process.running()) ::kill(process.pid, SIGKILL);
    waitFor(
        "the server to die",
        [&] {
            for (const auto& process : processes_)
                if (process.name != "dbus" && process.running()) return false;
            return true;
        },
        // A killed process is gone once the kernel has torn it down, which
        // on a loaded machine can take seconds; a restart before then finds
        // it still there.
        10s);
}

Status SoundServer::restart(Comeback comeback)
{
    std::vector<std::string> argv = {scriptPath, "restart", dir_.path().string()};
    if (comeback == Comeback::microphoneOnly) argv.push_back("microphone");
    // Held from the graph's start: set once clients are back, the change
    // would re-time a recorder's new stream, which no reference started
    // later shares.
    std::map<std::string, std::string> environment;
    // Passed to the script as a variable, and left out when nothing is forced so that the graph
    // chooses for itself.
    if (forcedQuantum_ != 0) environment["TAMBREL_FORCE_QUANTUM"] = std::to_string(forcedQuantum_);
    auto restarted = runCommand(commandLine(std::move(argv), environment), 30s);
    if (!restarted) return restarted.error();
    if (!restarted->ok())
        return harnessError("scripts/sound-server restart failed: " + trimmed(restarted->err) +
                            tailOfLogs(dir_.path()));
    // The list still holds the killed pids; without reading it again alive() would go on reporting
    // false.
    readProcesses();
    return std::nullopt;
}

// Looks only at the processes that answer pulse clients: pulseaudio itself, or pipewire-pulse on
// PipeWire. It uses the list as last read and does not read the pid file.
bool SoundServer::alive() const
{
    for (const auto& process : processes_)
        if ((process.name == "pulseaudio" || process.name == "pipewire-pulse") && process.running())
            return true;
    return false;
}

Result<std::unique_ptr<Player>> Player::start(const SoundServer& server, const Samples& samples,
                                              const std::string& sink, int latencyMs)
{
    // Each player gets its own file, so several can run at once on one server. The block below
    // closes the stream before pacat is spawned; otherwise samples still in the buffer could be
    // missing from what it plays.
    auto file = server.scratchFile("play", ".raw");
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()),
                  static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
        if (!out) return harnessError("cannot write " + file.string());
    }
    std::vector<std::string> argv = {"pacat",          "--playback",   "--raw",
                                     "--format=s16le", "--rate=48000", "--channels=2"};
    if (latencyMs > 0) argv.push_back("--latency-msec=" + std::to_string(latencyMs));
    if (!sink.empty()) argv.push_back("--device=" + sink);
    argv.push_back(file.string());
    auto process = ChildProcess::spawn(commandLine(std::move(argv), server.environment()));
    if (!process) return process.error();
    return std::make_unique<Player>(Key{}, std::move(*process));
}

Status Player::waitForEnd(std::chrono::milliseconds timeout)
{
    auto exit = process_->waitForExit(timeout);
    // No exit status means the time ran out; the player is left running and can still be stopped.
    if (!exit) return harnessError("pacat still playing after " + std::to_string(timeout.count()) + " ms");
    if (!exit->exitedWith(0))
        return harnessError("pacat ended with " + exit->describe() + ": " + trimmed(process_->stderrText()));
    return std::nullopt;
}

void Player::stop()
{
    if (process_->signal(SIGTERM)) return;
    // SIGTERM gives pacat up to two seconds to exit by itself before it is killed outright.
    if (!process_->waitForExit(2s)) process_->signal(SIGKILL);
}

Result<std::unique_ptr<RawRecorder>> RawRecorder::start(const SoundServer& server, const std::string& source,
                                                        int latencyMs)
{
    std::string device = source;
    // A sink's monitor source carries the sink's name plus ".monitor". The name is settled once,
    // here, so a later change of default does not alter the device asked for.
    if (device.empty()) device = server.defaultSinkName() + ".monitor";
    // With no file name given, parecord writes to standard output, and the frame methods below
    // work on those collected bytes.
    std::vector<std::string> argv = {"parecord",     "--raw",        "--format=s16le",
                                     "--rate=48000", "--channels=2", "--device=" + device};
    if (latencyMs > 0) argv.push_back("--latency-msec=" + std::to_string(latencyMs));
    auto process = ChildProcess::spawn(commandLine(std::move(argv), server.environment()));
    if (!process) return process.error();
    return std::make_unique<RawRecorder>(Key{}, std::move(*process));
}

bool RawRecorder::waitForFrames(std::int64_t frames, std::chrono::milliseconds timeout)
{
    // A frame is 4 bytes, two channels of 2 bytes each, so 480 frames are 1920 bytes. The count
    // must not be negative, as the cast would turn it into a huge size.
    return process_->waitForStdoutBytes(static_cast<std::size_t>(frames) * 4, timeout);
}

std::int64_t RawRecorder::framesBy(Clock::time_point moment) const
{
    // The division drops a frame that has only partly arrived: 10 bytes count as 2 frames.
    return static_cast<std::int64_t>(process_->stdoutBytesBy(moment) / 4);
}

std::optional<Clock::time_point> RawRecorder::arrivalOf(std::int64_t frame) const
{
    // Asks for the frame's first byte: frame 100 begins at offset 400.
    return process_->stdoutArrivalOf(static_cast<std::size_t>(frame) * 4);
}

// Each chunk gives a latest possible capture time, its arrival less the length of the audio after
// the frame, and the smallest wins. At 48000 frames a second, take frame 1000: a chunk ending at
// 1480 and arriving at T gives T - 10 ms; the next, ending at 1960 and arriving at T + 8 ms, gives
// T - 12 ms and is the better answer.
std::optional<Clock::time_point> RawRecorder::capturedAt(std::int64_t frame) const
{
    std::optional<Clock::time_point> earliest;
    for (const auto& chunk : process_->stdoutChunks()) {
        const auto end = static_cast<std::int64_t>(chunk.endOffset / 4);
        // The end is exclusive, so a chunk ending exactly at the frame does not contain it.
        if (end <= frame) continue;
        // Stopping here instead of skipping relies on the chunks being in stream order, with
        // growing end offsets.
        if (end > frame + testRate) break;
        // The chunk's last frame was captured no later than its arrival;
        // the frame asked for, that many frames before it.
        const auto at = chunk.at - std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(double(end - frame) / testRate));
        if (!earliest || at < *earliest) earliest = at;
    }
    return earliest;
}

Samples RawRecorder::samples() const
{
    auto bytes = process_->stdoutText();
    // Dividing before multiplying drops a partial frame and keeps the count even: 10 bytes give 4
    // samples, and 8 bytes are copied. The bytes are taken as they are, so the host must be
    // little-endian like the s16le stream.
    Samples samples(bytes.size() / 4 * 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(std::int16_t));
    return samples;
}

void RawRecorder::stop()
{
    if (process_->signal(SIGTERM)) return;
    // The same grace as for a player: two seconds after SIGTERM, then SIGKILL.
    if (!process_->waitForExit(2s)) process_->signal(SIGKILL);
}

} // namespace tambrel::testing
