#include "bench/compare-tool/recorders.h"

namespace tambrel::compare {
namespace {

std::vector<std::string> tambrelCommand(const std::string& tambrel, const testing::SoundServer&, const std::string& out)
{
    return {tambrel, "--out", out};
}

std::vector<std::string> parecordCommand(const std::string&, const testing::SoundServer&, const std::string& out)
{
    return {"parecord", "-d", "@DEFAULT_MONITOR@", "--rate=48000", "--channels=2", "--format=s16le",
            "--file-format=caf", out};
}

std::vector<std::string> ffmpegCommand(const std::string&, const testing::SoundServer& server, const std::string& out)
{
    return {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "pulse", "-sample_rate", "48000", "-channels", "2",
            "-i", server.defaultSinkName() + ".monitor", "-c:a", "pcm_s16le", "-f", "caf", "-y", out};
}

std::vector<std::string> pwRecordCommand(const std::string&, const testing::SoundServer& server, const std::string& out)
{
    return {"pw-record", "--target", server.defaultSinkName(), "-P", "stream.capture.sink=true", "--rate", "48000",
            "--channels", "2", "--format", "s16", out};
}

} // namespace

std::vector<Recorder> allRecorders()
{
    return {
        {"tambrel", true, false, ".caf", tambrelCommand},
        {"parecord", false, false, ".caf", parecordCommand},
        {"ffmpeg", false, false, ".caf", ffmpegCommand},
        {"pw-record", false, true, ".caf", pwRecordCommand},
    };
}

} // namespace tambrel::compare
