// The recorder's own start-up and stop paths on the scripted platform, for
// process tests of what the real services cannot be made to do on demand.
//
// TAMBREL_SCRIPT is a comma-separated list of what to make fail or hang:
//   content=fail|silent|empty    the shareable content
//   startCapture=fail|silent     the capture start
//   stopCapture=silent           the capture stop never completes
//   startWriting=fail|fail-unknown
//   stopCapture=block            the capture stop never returns to its caller
//   finish=silent                the writer never finishes
//   hold=<call>                  that call of the start sequence waits: until
//                                the stream is asked to stop for the stream's
//                                own calls (which the stop then refuses, as
//                                the real service does), for ever otherwise
//   mark=<call>                  only note that the call was reached
//   services=no-thread|no-memory making the services fails as it would
// A held or marked call, once reached, creates the file TAMBREL_MARK names.
// Once the capture has started, a 10 ms audio buffer arrives every 10 ms.
#include "app/process.h"
#include "tests/unit/fake_platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>

namespace {

using namespace tambrel;
using tambrel::testing::Answer;
using tambrel::testing::FakePlatform;
using tambrel::testing::FakeStream;
using tambrel::testing::OwnedBuffer;

std::set<std::string> scriptItems()
{
    std::set<std::string> items;
    const char* env = std::getenv("TAMBREL_SCRIPT");
    std::string text = env ? env : "";
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty()) items.insert(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

// Feeds buffers from the moment the capture runs until its stop is requested.
struct Feeder {
    std::shared_ptr<FakeStream> stream;
    std::atomic<bool> running{false};
    std::mutex mutex; // guards thread: started on a completion thread, joined on the main thread
    std::thread thread;

    void start()
    {
        std::lock_guard lock(mutex);
        running = true;
        thread = std::thread([this] {
            std::int64_t frame = 0;
            while (running) {
                OwnedBuffer buffer;
                buffer.buffer().presentationTimeStamp = makeTime(frame, 48000);
                stream->deliver(std::move(buffer));
                frame += 480;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    void stop()
    {
        std::lock_guard lock(mutex);
        running = false;
        if (thread.joinable()) thread.join();
    }
};

// Lets a held stream call go on once the stream has been asked to stop.
struct StopLatch {
    std::mutex mutex; // guards stopped
    std::condition_variable changed;
    bool stopped = false;

    void release()
    {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        changed.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopped; });
    }
};

std::string scriptValue(const std::set<std::string>& items, const std::string& key)
{
    for (const auto& item : items)
        if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
    return {};
}

void noteReached()
{
    if (const char* mark = std::getenv("TAMBREL_MARK"))
        ::close(::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

MediaServices scriptedServices()
{
    // Lives until the process exits, like the real services.
    static FakePlatform platform;
    static Feeder feeder;
    static StopLatch stopLatch;
    const auto items = scriptItems();
    auto has = [&](const char* item) { return items.count(item) > 0; };

    if (has("services=no-thread")) throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    if (has("services=no-memory")) throw std::bad_alloc();

    const std::string held = scriptValue(items, "hold");
    const std::string marked = scriptValue(items, "mark");
    if (!held.empty() || !marked.empty()) {
        platform.log->onCall = [held, marked](const std::string& call) {
            if (call != held && call != marked) return;
            noteReached();
            if (call != held) return;
            if (call.rfind("addStreamOutput", 0) == 0) {
                stopLatch.wait();
                return;
            }
            for (;;)
                ::pause();
        };
    }

    auto& capture = *platform.captureService;
    if (has("content=fail")) capture.contentAnswer = Answer::fail;
    if (has("content=silent")) capture.contentAnswer = Answer::silent;
    if (has("content=empty")) capture.content.displays.clear();

    auto& stream = *capture.stream;
    if (has("startCapture=fail")) stream.startAnswer = Answer::fail;
    if (has("startCapture=silent")) stream.startAnswer = Answer::silent;
    if (has("stopCapture=silent")) stream.stopAnswer = Answer::silent;
    feeder.stream = capture.stream;
    stream.onStarted = [] { feeder.start(); };
    const bool stopBlocks = has("stopCapture=block");
    stream.onStopRequested = [stopBlocks] {
        feeder.stop();
        stopLatch.release();
        if (stopBlocks)
            for (;;)
                ::pause();
    };

    auto& writer = *platform.mediaWriter->writer;
    if (has("startWriting=fail")) {
        writer.startWritingResult = false;
        writer.errorValue = Error{"posix", 13, "Permission denied"};
    }
    if (has("startWriting=fail-unknown")) writer.startWritingResult = false;
    if (has("finish=silent")) writer.finishAnswer = Answer::silent;
    return platform.services();
}

} // namespace

int main(int argc, char** argv)
{
    return tambrel::runApp(argc, argv, scriptedServices);
}
