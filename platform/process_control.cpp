#include "platform/process_control.h"

#include <csignal>
#include <pthread.h>
#include <system_error>
#include <unistd.h>

namespace tambrel {

Result<std::thread> startThreadWithSignalsBlocked(std::function<void()> body)
{
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    // The new thread inherits the mask; this one gets its own back even when
    // no thread can be had.
    struct Restore {
        const sigset_t& mask;
        ~Restore() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};
    // std::thread reports a thread it cannot have by throwing; the rest of
    // the program takes it as a value.
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error& error) {
        return Error{posixErrorDomain, error.code().value(), error.code().message()};
    }
}

void nameThisThread(const std::string& name)
{
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

Status launchStartTask(std::function<void()> body)
{
    // Named so that it can be told apart while it lives; it ends with the body.
    auto started = startThreadWithSignalsBlocked([body = std::move(body)] {
        nameThisThread("tambrel.start");
        body();
    });
    if (!started) return started.error();
    started->detach();
    return std::nullopt;
}

void exitProcess(int status)
{
    ::_exit(status);
}

void failProcess(const std::string& reason)
{
    const std::string line = "ERROR: " + reason + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(2);
}

} // namespace tambrel
