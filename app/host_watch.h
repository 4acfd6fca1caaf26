// Tells when the host that started the recorder is gone: standard output is
// a pipe or a socket that nobody reads any more, or the parent process has
// exited. Both are descriptors in the main loop's poll (the parent's pidfd;
// without one, a timer asks for the parent), so the watch needs no thread of
// its own; it reports once, on the loop.
#pragma once

#include "platform/main_queue.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tambrel {

class HostWatch {
public:
    struct Watched {
        // Watched when it is a pipe or a socket; anything else (a file, a
        // terminal, /dev/null) has no reader to lose.
        int outputFd = -1;
        // The parent to outlive no longer, or nothing when the recorder is
        // meant to outlive it.
        std::optional<pid_t> parent;
    };

    // Starts watching in the loop of `queue`; `gone` runs once, on the loop's
    // thread. Watching cannot fail: without a pidfd the parent is asked on a
    // timer.
    HostWatch(Watched watched, MainQueue& queue, std::function<void()> gone);
    // The process never gets here; tests do: the watches end and nothing
    // more is reported.
    ~HostWatch();
    HostWatch(const HostWatch&) = delete;
    HostWatch& operator=(const HostWatch&) = delete;

    // Whether anything is watched at all.
    bool watching() const { return watching_; }

private:
    // Shared with the loop's handlers and timers, which may run once more
    // while the watch ends on another thread.
    struct State {
        std::mutex mutex; // guards gone and ended; held while gone runs
        std::function<void()> gone;
        bool ended = false;
        std::optional<pid_t> parent; // set before any handler exists, then only read
        // Runs gone unless it has run or the watch has ended; true when it ran.
        bool reportOnce();
        bool parentGone() const;
    };
    static void askParentLater(MainQueue& queue, const std::shared_ptr<State>& state);

    MainQueue& queue_;
    const std::shared_ptr<State> state_;
    bool watching_ = false;
    int parentFd_ = -1;                        // pidfd of the parent; -1: asked on a timer
    std::optional<std::uint64_t> outputWatch_; // set by the constructor only
    std::optional<std::uint64_t> parentWatch_; // set by the constructor only
};

} // namespace tambrel
