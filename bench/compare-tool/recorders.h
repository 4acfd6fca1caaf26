// The recorders compared: tambrel and the usual tools, each as a command line
// that records the default output's monitor of a private server to a file.
#pragma once

#include "tests/support/sound_server.h"

#include <string>
#include <vector>

namespace tambrel::compare {

struct Recorder {
    std::string name;
    bool printsReady = false;   // tambrel's "READY"
    bool pipewireOnly = false;  // pw-record
    std::string extension;      // of the file it writes
    std::vector<std::string> (*command)(const std::string& tambrel, const testing::SoundServer& server,
                                        const std::string& out);
};

std::vector<Recorder> allRecorders();

} // namespace tambrel::compare
