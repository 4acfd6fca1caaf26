/*
 * Turns each recorder into data: a name, two flags, a file extension and a function that builds
 * its command line for a given server and output path. The runs call that function and merge the
 * recorder's own variables over the server's, so a new recorder or variant needs a table row and,
 * at most, one more function. The native PipeWire capture is in the tables only when its path is
 * defined at build time.
 */
#include "bench/compare-tool/recorders.h"

namespace tambrel::compare {
namespace {

// Neither a device nor a format is passed, so tambrel runs with its own choice of both. The unused
// parameters are there because every command function must fit the one pointer type in Recorder.
std::vector<std::string> tambrelCommand(const std::string& tambrel, const testing::SoundServer&,
                                        const std::string& out)
{
    return {tambrel, "--out", out};
}

std::vector<std::string> parecordCommand(const std::string&, const testing::SoundServer&,
                                         const std::string& out)
{
    // The alias lets the server pick the monitor of its default sink, so no name has to be looked
    // up. Rate, channels and sample format are spelled out to match those asked of ffmpeg and
    // pw-record.
    return {"parecord",          "-d", "@DEFAULT_MONITOR@", "--rate=48000", "--channels=2", "--format=s16le",
            "--file-format=caf", out};
}

std::vector<std::string> ffmpegCommand(const std::string&, const testing::SoundServer& server,
                                       const std::string& out)
{
    // `-nostdin` keeps ffmpeg from reading the terminal, and `-y` lets it overwrite without
    // asking, as nobody is there to answer. The input is the monitor by its full name, the sink's
    // name with ".monitor" added.
    return {"ffmpeg",       "-nostdin",  "-loglevel", "error", "-f", "pulse",
            "-sample_rate", "48000",     "-channels", "2",     "-i", server.defaultSinkName() + ".monitor",
            "-c:a",         "pcm_s16le", "-f",        "caf",   "-y", out};
}

std::vector<std::string> pwRecordCommand(const std::string&, const testing::SoundServer& server,
                                         const std::string& out)
{
    // The target is the sink itself, not a monitor source. `stream.capture.sink=true` is what
    // makes the stream capture what the sink plays; without it the stream would be a capture from
    // a source.
    return {"pw-record",
            "--target",
            server.defaultSinkName(),
            "-P",
            "stream.capture.sink=true",
            "--rate",
            "48000",
            "--channels",
            "2",
            "--format",
            "s16",
            out};
}

// parecord asked for a fragment size: 20 ms, or what tambrel keeps while
// recording (what that cadence costs a recorder that does nothing else).
template <int Milliseconds>
std::vector<std::string> parecordFragmentCommand(const std::string& tambrel,
                                                 const testing::SoundServer& server, const std::string& out)
{
    // A template because Recorder holds a plain function pointer, which cannot carry a value: each
    // fragment size becomes a function of its own. The option goes in right behind the program
    // name, so 20 gives "parecord --latency-msec=20 -d ..." and the output path stays last.
    auto command = parecordCommand(tambrel, server, out);
    command.insert(command.begin() + 1, "--latency-msec=" + std::to_string(Milliseconds));
    return command;
}

#ifdef TAMBREL_PIPEWIRE_BENCH
// bench/pipewire: the native capture, at the quantum it asks the graph for.
std::vector<std::string> pipewireNativeCommand(const std::string&, const testing::SoundServer&,
                                               const std::string& out)
{
    return {TAMBREL_PIPEWIRE_BENCH, "--out", out};
}

std::vector<std::string> pipewireNative1024Command(const std::string&, const testing::SoundServer&,
                                                   const std::string& out)
{
    // Like the plain native command, but with 1024 frames asked for, about 21.3 ms at 48 kHz.
    return {TAMBREL_PIPEWIRE_BENCH, "--out", out, "--latency", "1024"};
}

std::vector<std::string> pipewireNativeEveryCycleCommand(const std::string&, const testing::SoundServer&,
                                                         const std::string& out)
{
    // A flush interval of 0 in place of the capture's own, so that the cost of frequent writing
    // can be told from that of capturing.
    return {TAMBREL_PIPEWIRE_BENCH, "--out", out, "--flush-ms", "0"};
}
#endif

} // namespace

std::map<std::string, std::string> Recorder::withEnvironment(const testing::SoundServer& server) const
{
    // Works on a copy, so the server's own environment is not changed and the next recorder starts
    // from it afresh. Where both set a key the recorder's value replaces the server's: an
    // LD_PRELOAD is not joined to one already there.
    auto merged = server.environment();
    for (const auto& [key, value] : environment)
        merged[key] = value;
    return merged;
}

std::vector<Recorder> variantRecorders()
{
    // Rows are filled by position: name, printsReady, pipewireOnly, extension, command,
    // environment. The two flags are both bool, so swapping them would still compile. A row that
    // ends at the command has no variables of its own. The shim rows use two different variables,
    // one for fragments in general and one for those while recording; 42.667 ms is 2048 / 48000 s.
    return {
        {"tambrel, 200 ms fragments",
         true,
         false,
         ".caf",
         tambrelCommand,
         {{"LD_PRELOAD", TAMBREL_FRAGMENT_SHIM}, {"TAMBREL_BENCH_FRAGMENT_MS", "200"}}},
        // What tambrel asked of pipewire-pulse before it asked for one cycle.
        {"tambrel 80 ms while recording",
         true,
         false,
         ".caf",
         tambrelCommand,
         {{"LD_PRELOAD", TAMBREL_FRAGMENT_SHIM}, {"TAMBREL_BENCH_RECORDING_FRAGMENT_MS", "80"}}},
        {"tambrel 300 ms while recording",
         true,
         false,
         ".caf",
         tambrelCommand,
         {{"LD_PRELOAD", TAMBREL_FRAGMENT_SHIM}, {"TAMBREL_BENCH_RECORDING_FRAGMENT_MS", "300"}}},
        {"tambrel 400 ms while recording",
         true,
         false,
         ".caf",
         tambrelCommand,
         {{"LD_PRELOAD", TAMBREL_FRAGMENT_SHIM}, {"TAMBREL_BENCH_RECORDING_FRAGMENT_MS", "400"}}},
        // One cycle of the graph's largest default quantum at 48 kHz through
        // the shim: what tambrel now asks of pipewire-pulse on its own.
        {"tambrel 2048 frames while recording",
         true,
         true,
         ".caf",
         tambrelCommand,
         {{"LD_PRELOAD", TAMBREL_FRAGMENT_SHIM}, {"TAMBREL_BENCH_RECORDING_FRAGMENT_MS", "42.667"}}},
        {"tambrel, MALLOC_ARENA_MAX=1", true, false, ".caf", tambrelCommand, {{"MALLOC_ARENA_MAX", "1"}}},
        {"parecord, 20 ms fragments", false, false, ".caf", parecordFragmentCommand<20>},
        {"parecord 200 ms fragments", false, false, ".caf", parecordFragmentCommand<200>},
        {"parecord 80 ms fragments", false, false, ".caf", parecordFragmentCommand<80>},
#ifdef TAMBREL_PIPEWIRE_BENCH
        {"pw native at 1024", true, true, ".wav", pipewireNative1024Command},
        {"pw native writing every cycle", true, true, ".wav", pipewireNativeEveryCycleCommand},
#endif
    };
}

std::vector<Recorder> allRecorders()
{
    // Only tambrel and the native capture print READY, so runs of the other three do not wait for
    // it. The extension has to fit what the command writes, as it becomes part of the output path
    // handed over.
    return {
        {"tambrel", true, false, ".caf", tambrelCommand},
        {"parecord", false, false, ".caf", parecordCommand},
        {"ffmpeg", false, false, ".caf", ffmpegCommand},
        {"pw-record", false, true, ".caf", pwRecordCommand},
#ifdef TAMBREL_PIPEWIRE_BENCH
        {"pw native", true, true, ".wav", pipewireNativeCommand},
#endif
    };
}

} // namespace tambrel::compare
