/*
 * Runs a capture session on the scripted platform and keeps its console lines and exit statuses in
 * memory for tests to compare. The session gets callbacks that append to the recorded lists, and
 * the accessors copy those lists out under the same mutex. A test makes or starts the session,
 * delivers buffers, then checks the lists; teardown waits for outstanding work before checking the
 * call log.
 */
#include "tests/unit/session_fixture.h"

namespace tambrel::testing {

SessionHost RecordedHost::host()
{
    // The callbacks hold a bare `this`, so the recorder must outlive the session that calls them.
    return SessionHost{
        [this](std::string_view text) {
            std::lock_guard lock(mutex);
            errLines.emplace_back(text);
            both.push_back("err:" + std::string(text));
        },
        [this](std::string_view text) {
            std::lock_guard lock(mutex);
            outLines.emplace_back(text);
            both.push_back("out:" + std::string(text));
        },
        [this](int status) {
            // Returns to the caller instead of ending the process, so a second exit shows up as
            // another entry.
            std::lock_guard lock(mutex);
            exits.push_back(status);
        },
    };
}

std::vector<std::string> RecordedHost::errors()
{
    std::lock_guard lock(mutex);
    return errLines;
}

std::vector<std::string> RecordedHost::outputs()
{
    std::lock_guard lock(mutex);
    return outLines;
}

std::vector<int> RecordedHost::exitStatuses()
{
    std::lock_guard lock(mutex);
    return exits;
}

std::vector<std::string> RecordedHost::interleaved()
{
    std::lock_guard lock(mutex);
    return both;
}

void SessionTest::SetUp()
{
    ASSERT_FALSE(scratch.path().empty());
    dir = scratch.path();
}

void SessionTest::TearDown()
{
    // A test may end without making a session.
    if (session) platform.captureService->stream->drainAudioQueue();
    platform.threads->joinAll();
    session.reset();
    // Whatever the test checked, the session kept to the services' contracts.
    EXPECT_EQ(platform.log->violations(), std::vector<std::string>{})
        << "calls: " << ::testing::PrintToString(platform.log->calls());
}

std::shared_ptr<AudioCapture> SessionTest::makeSession(const std::string& relative)
{
    session = AudioCapture::init(URL::fileURLWithPath((dir / relative).string()), platform.services(),
                                 recorded.host(), steadyDelayClock());
    return session;
}

void SessionTest::startRecording()
{
    if (!session) makeSession();
    ASSERT_EQ(session->start(), std::nullopt);
}

void SessionTest::deliverAudio(std::int64_t frame, bool ready)
{
    // Stamped at 48000 per second: frame 480 is 10 ms.
    OwnedBuffer buffer;
    buffer.buffer().dataReady = ready;
    buffer.buffer().presentationTimeStamp = makeTime(frame, 48000);
    platform.captureService->stream->deliver(std::move(buffer));
    platform.captureService->stream->drainAudioQueue();
}

} // namespace tambrel::testing
