// What a failed run of a live test leaves behind for a later look. The
// failures worth keeping are rare (one run in a thousand on a loaded
// machine), and the judgement of such a run can only be checked again, or
// mended, against its own audio: where TAMBREL_TEST_KEEP_DIR names a folder,
// a test that failed copies its recording there, with what each reader
// heard and when, and the moments it acted at.
#pragma once

#include "tests/support/child_process.h"
#include "tests/support/sound_server.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tambrel::testing {

class KeptEvidence {
public:
    KeptEvidence() = default;
    KeptEvidence(const KeptEvidence&) = delete;
    KeptEvidence& operator=(const KeptEvidence&) = delete;
    // Written here if the test has failed by then.
    ~KeptEvidence();

    // Copied as it stands when the test ends.
    void file(std::string name, std::filesystem::path path);
    // Its audio as raw frames (name.raw: s16le, 2 channels, 48 kHz) and its
    // arrivals (name.arrivals: one line a read, steady-clock nanoseconds and
    // the bytes received by then). The reader must outlive this object.
    void reader(std::string name, const RawRecorder& reader);
    // One line of moments.txt, in steady-clock nanoseconds.
    void moment(std::string name, Clock::time_point at);

private:
    struct Reader {
        std::string name;
        const RawRecorder* reader; // not owned
    };
    std::vector<std::pair<std::string, std::filesystem::path>> files_;
    std::vector<Reader> readers_;
    std::vector<std::pair<std::string, Clock::time_point>> moments_;
};

} // namespace tambrel::testing
