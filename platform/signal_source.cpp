#include "platform/signal_source.h"

#include "platform/main_queue.h"

#include <csignal>
#include <pthread.h>

namespace tambrel {

std::shared_ptr<SignalSource> SignalSource::makeSignalSource(int signalNumber, MainQueue& queue)
{
    auto source = std::shared_ptr<SignalSource>(new SignalSource(signalNumber, queue));
    queue.addSource(source);
    return source;
}

SignalSource::SignalSource(int signalNumber, MainQueue& queue) : signalNumber_(signalNumber), queue_(queue) {}

void SignalSource::setEventHandler(Work handler)
{
    handler_ = std::move(handler);
}

void SignalSource::resume()
{
    resumed_ = true;
    // Events that came in while suspended are handed over on the main queue,
    // as one event per signal seen.
    for (; pending_ > 0; --pending_) {
        queue_.async([this] {
            if (handler_) handler_();
        });
    }
}

void SignalSource::deliver()
{
    if (!resumed_) {
        ++pending_;
        return;
    }
    if (handler_) handler_();
}

Status routeSignalToSources(int signalNumber, MainQueue& queue)
{
    // The signalfd first: a signal blocked with nothing to read it would
    // leave the process deaf to it.
    if (Status failed = queue.readSignal(signalNumber)) return failed;

    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signalNumber);
    // Blocked next: from here on the signal stays pending until the loop
    // reads it from the signalfd.
    ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
    // Linux keeps a blocked signal pending even when it is ignored, but
    // POSIX lets a system discard it; the default action never runs for a
    // blocked one, so it is the safe one to leave in place.
    struct sigaction current = {};
    if (::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signalNumber, &fallback, nullptr);
    }
    return std::nullopt;
}

} // namespace tambrel
