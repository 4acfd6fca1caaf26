// A session on the scripted platform, with its console lines and exits
// recorded instead of written and performed.
#pragma once

#include "capture/audio_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/fake_platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tambrel::testing {

struct RecordedHost {
    std::mutex mutex; // guards the three lists
    std::vector<std::string> errLines, outLines;
    std::vector<int> exits;
    // Both streams in the order written, "err:" / "out:" prefixed.
    std::vector<std::string> both;

    SessionHost host();
    std::vector<std::string> errors();
    std::vector<std::string> outputs();
    std::vector<int> exitStatuses();
    std::vector<std::string> interleaved();
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A session for `dir/relative`.
    std::shared_ptr<AudioCapture> makeSession(const std::string& relative = "rec/out.caf");
    // Starts the session; expects success.
    void startRecording();
    // Delivers an audio buffer at the frame position and waits for it to be handled.
    void deliverAudio(std::int64_t frame, bool ready = true);

    TempDir scratch;
    std::filesystem::path dir; // scratch's path
    FakePlatform platform;
    RecordedHost recorded;
    std::shared_ptr<AudioCapture> session;
};

} // namespace tambrel::testing
