// The recorders compared: tambrel and the usual tools, each as a command line
// that records the default output's monitor of a private server to a file.
#pragma once

#include "tests/support/sound_server.h"

#include <map>
#include <string>
#include <vector>

namespace tambrel::compare {

struct Recorder {
    std::string name;
    bool printsReady = false;  // tambrel's "READY" (the native capture prints it too)
    bool pipewireOnly = false; // pw-record, the native capture
    std::string extension;     // of the file it writes
    std::vector<std::string> (*command)(const std::string& tambrel, const testing::SoundServer& server,
                                        const std::string& out);
    std::map<std::string, std::string> environment = {}; // on top of the server's

    std::map<std::string, std::string> withEnvironment(const testing::SoundServer& server) const;
};

std::vector<Recorder> allRecorders();

// The same recorders run differently, to tell what costs what: tambrel with
// larger fragments (forced from outside by a preloaded shim) and with one
// malloc arena, parecord with 20 ms fragments and with tambrel's own (200 ms
// on PulseAudio, 80 ms on pipewire-pulse); the native PipeWire capture asking
// for 1024-frame quanta, and writing every graph cycle.
std::vector<Recorder> variantRecorders();

} // namespace tambrel::compare
