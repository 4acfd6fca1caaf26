#include "app/args.h"
#include "app/console.h"
#include "app/exit_watchdog.h"
#include "app/host_watch.h"
#include "app/process.h"
#include "app/process_host.h"
#include "capture/audio_capture.h"
#include "platform/main_queue.h"
#include "platform/process_control.h"
#include "platform/signal_source.h"

#include <csignal>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <unistd.h>

namespace tambrel {

namespace {

// The process-wide state of the recorder. Each is set once, on the main
// thread, during start-up, before any thread that reads it exists, and is
// never replaced.
std::shared_ptr<AudioCapture> capture;
std::shared_ptr<SignalSource> termSource;
std::shared_ptr<SignalSource> intSource;
std::function<void()> onStop;

void stopHandler(ExitWatchdog& watchdog)
{
    runStopHandler(StopActions{
        [](std::function<void()> completion) { capture->stop(std::move(completion)); },
        [&watchdog](std::function<void()> expire) {
            watchdog.arm(watchdog.clock().now() +
                             std::chrono::duration_cast<DelayClock::Duration>(exitWatchdogDelay),
                         std::move(expire));
        },
        [](int status) { exitProcess(status); },
    });
}

bool isIgnored(int signalNumber)
{
    struct sigaction current = {};
    return ::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The line for what start-up could not get: a thread or memory.
std::string describeStartUpFailure(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::bad_alloc&) {
        return "out of memory while starting";
    } catch (const std::system_error& error) {
        return "cannot start: " + error.code().message();
    } catch (const std::exception& error) {
        return std::string("cannot start: ") + error.what();
    } catch (...) {
        return "cannot start";
    }
}

[[noreturn]] void failStartUp(std::exception_ptr failure)
{
    efprint("ERROR: " + describeStartUpFailure(std::move(failure)));
    exitProcess(2);
}

// Start-up could not get what the stop depends on: the line and status 2.
// No stop can be under way yet: stops run on the main loop, which has not
// begun.
[[noreturn]] void failStartUp(const Error& failure)
{
    efprint("ERROR: " + failure.localizedDescription());
    exitProcess(2);
}

// The same for a thread that could not be had; the reason alone comes with it.
[[noreturn]] void failStartUpWithoutThread(const Error& failure)
{
    efprint("ERROR: cannot start: " + failure.localizedDescription());
    exitProcess(2);
}

void runStartTask()
{
    Status failed;
    try {
        failed = capture->start();
        if (!failed) return;
    } catch (...) {
        // Only memory or a thread can be missing here; like any start
        // failure it gives way to a stop that came first.
        if (capture->claimStartFailure()) failStartUp(std::current_exception());
        return;
    }
    // A start cut short by a stop request is no failure: the stop ends the
    // process with 0, and no signal ever causes a line.
    if (!capture->claimStartFailure()) return;
    efprint("ERROR: " + failed->localizedDescription());
    exitProcess(2);
}

} // namespace

int runApp(int argc, const char* const* argv, const std::function<MediaServices()>& makeServices)
{
    // Standard error comes first so that even the usage line has somewhere
    // to go; then the command line, which alone configures the run.
    stderrStream = FileHandle::fileHandleWithStandardError();
    std::optional<URL> outputURL = parseArgs(argc, argv);
    if (!outputURL) {
        efprint("usage: Tambrel --out <path.caf>");
        exitProcess(64);
    }

    // A host that closed its pipes makes writes fail, not the process die;
    // a file-size limit makes appends fail as a full disk does.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);

    // Read before anything is routed: started with SIGHUP ignored (nohup, a
    // daemon manager) or by PID 1, the recorder is meant to outlive its
    // parent, and keeps ignoring SIGHUP.
    const bool outlivesParent = isIgnored(SIGHUP);
    const pid_t parent = ::getppid();

    // These live as long as the process: runApp never returns.
    std::optional<ExitWatchdog> watchdog;
    std::optional<HostWatch> hostWatch;
    std::shared_ptr<SignalSource> hupSource;
    // Without its descriptors the main loop could hear no stop: checked
    // before any signal is blocked, so the defaults still end the process.
    MainQueue& mainQueue = MainQueue::shared();
    if (mainQueue.failure()) failStartUp(*mainQueue.failure());
    try {
        // The one session, for the whole process; it touches nothing yet.
        capture = AudioCapture::init(*outputURL, makeServices(), processSessionHost(), steadyDelayClock());
        watchdog.emplace();
        if (watchdog->failure()) failStartUpWithoutThread(*watchdog->failure());

        // Stop requests. The sources exist before the default actions are
        // replaced, so a signal is never lost in between: until the route is
        // in place SIGTERM, SIGINT and SIGHUP still end the process as usual,
        // and after it each one is an event of the main loop (one sent while
        // a host kept them blocked for us waits for it).
        termSource = SignalSource::makeSignalSource(SIGTERM, mainQueue);
        intSource = SignalSource::makeSignalSource(SIGINT, mainQueue);
        if (!outlivesParent) hupSource = SignalSource::makeSignalSource(SIGHUP, mainQueue);
        for (const auto& source : {termSource, intSource, hupSource}) {
            if (!source) continue;
            if (Status routed = routeSignalToSources(source->signalNumber(), mainQueue)) failStartUp(*routed);
        }
        onStop = [&watchdog] { stopHandler(*watchdog); };
        termSource->setEventHandler(onStop);
        intSource->setEventHandler(onStop);
        if (hupSource) hupSource->setEventHandler(onStop);
        termSource->resume();
        intSource->resume();
        if (hupSource) hupSource->resume();

        // A host that is gone stops the recording as SIGTERM would.
        HostWatch::Watched watched;
        watched.outputFd = STDOUT_FILENO;
        if (!outlivesParent && parent != 1) watched.parent = parent;
        hostWatch.emplace(watched, mainQueue, [&mainQueue] { mainQueue.async(onStop); });

        // The start sequence runs on its own task so the main loop can take
        // a stop at any moment of it; nothing waits for it.
        if (Status launched = launchStartTask(runStartTask)) failStartUpWithoutThread(*launched);
    } catch (...) {
        // Start-up could not get memory, or making the services could not get
        // a thread (they report it as std::thread does): a start failure like
        // any other, not an abort. No stop can be under way yet: stops run
        // on the main loop, which has not begun.
        failStartUp(std::current_exception());
    }

    // The main loop for the rest of the process's life. Should it
    // ever return, end with 0 the same way every other exit does: returning
    // from main would run destructors under threads that still use them.
    mainQueue.run();
    exitProcess(0);
}

} // namespace tambrel
