// Signal sources: one signal reported as events whose handler runs on a main
// queue, and the routing that takes the signal from its default action.
#pragma once

#include "platform/error.h"
#include "platform/work_ring.h"

#include <memory>

namespace tambrel {

class MainQueue;

// Reports one signal as events whose handler runs on the main queue.
//
// On Linux a signal whose action is "ignore" is discarded before anything can
// see it, so "ignore the signal but let the source report it" is realised by
// routeSignalToSources(): the signal is blocked and read from the signalfd
// that the queue's loop watches. Its default action therefore no longer ends
// the process, and no handler runs at an arbitrary point of some thread: the
// sources' handlers are ordinary main-loop work.
class SignalSource {
public:
    static std::shared_ptr<SignalSource> makeSignalSource(int signalNumber, MainQueue& queue);
    // Replaces the handler; only called before resume().
    void setEventHandler(Work handler);
    // Events that arrived before resume() are delivered once it has run.
    void resume();

    int signalNumber() const { return signalNumber_; }

private:
    SignalSource(int signalNumber, MainQueue& queue);
    friend class MainQueue;
    void deliver();

    const int signalNumber_;
    MainQueue& queue_;
    Work handler_;         // main thread only
    bool resumed_ = false; // main thread only
    unsigned pending_ = 0; // main thread only: events seen before resume()
};

// Stands in for signal(sig, SIG_IGN) on a signal that has a source on this
// queue (see SignalSource). Idempotent. Called on the main thread, which then
// blocks the signal; every other thread must block it too (threads of our own
// start with every signal blocked, see startThreadWithSignalsBlocked), or the
// default action could still run there. Fails when the queue's signalfd
// cannot be made to report the signal; the signal is then left as it was.
Status routeSignalToSources(int signalNumber, MainQueue& queue);

} // namespace tambrel
