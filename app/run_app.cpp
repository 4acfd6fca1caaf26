#include "app/args.h"
#include "app/console.h"
#include "app/process.h"

#include <csignal>

namespace tambrel {

std::shared_ptr<AudioCapture> capture;
std::shared_ptr<SignalSource> termSource;
std::shared_ptr<SignalSource> intSource;
std::function<void()> onStop;

namespace {

void stopHandler()
{
    MainQueue& mainQueue = MainQueue::shared();
    runStopHandler(StopActions{
        [](std::function<void()> completion) { capture->stop(std::move(completion)); },
        [&mainQueue](std::function<void()> watchdog) {
            mainQueue.asyncAfter(
                MainQueue::Clock::now() +
                    std::chrono::duration_cast<MainQueue::Clock::duration>(exitWatchdogDelay),
                std::move(watchdog));
        },
        [](int status) { exitProcess(status); },
    });
}

} // namespace

int runApp(int argc, const char* const* argv, const std::function<MediaServices()>& makeServices)
{
    // 1–3. Standard error first, then the command line.
    stderrStream = FileHandle::fileHandleWithStandardError();
    std::optional<URL> outputURL = parseArgs(argc, argv);
    if (!outputURL) {
        efprint("usage: Tambrel --out <path.caf>");
        exitProcess(64);
    }

    // 4. A host that closed its pipes makes writes fail, not the process die.
    ::signal(SIGPIPE, SIG_IGN);

    // 5. The one session.
    capture = AudioCapture::init(*outputURL, makeServices());

    // 6–11. Stop requests: the sources exist before the default actions go,
    // so until then SIGTERM and SIGINT still end the process as usual.
    MainQueue& mainQueue = MainQueue::shared();
    termSource = SignalSource::makeSignalSource(SIGTERM, mainQueue);
    intSource = SignalSource::makeSignalSource(SIGINT, mainQueue);
    routeSignalToSources(SIGTERM);
    routeSignalToSources(SIGINT);
    onStop = stopHandler;
    termSource->setEventHandler(onStop);
    intSource->setEventHandler(onStop);
    termSource->resume();
    intSource->resume();

    // 12. The start task; nothing waits for it.
    launchStartTask([] {
        if (Status failed = capture->start()) {
            efprint("ERROR: " + failed->localizedDescription());
            exitProcess(2);
        }
    });

    // 13–14. The main loop for the rest of the process's life. Should it
    // ever return, end with 0 the same way every other exit does: returning
    // from main would run destructors under threads that still use them.
    mainQueue.run();
    exitProcess(0);
}

} // namespace tambrel
