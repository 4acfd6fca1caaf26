// Tells when the host that started the recorder is gone: standard output is
// a pipe or a socket that nobody reads any more, or the parent process has
// exited. A thread of its own waits for either and then reports it once.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <thread>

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

    // Starts watching; `gone` runs once, on the watch's thread. Throws
    // std::system_error when no thread can be had (start-up reports that).
    HostWatch(Watched watched, std::function<void()> gone);
    // The process never gets here; tests do: the thread is woken and joined.
    ~HostWatch();
    HostWatch(const HostWatch&) = delete;
    HostWatch& operator=(const HostWatch&) = delete;

    // Whether anything is watched at all (no thread runs otherwise).
    bool watching() const { return thread_.joinable(); }

private:
    void run();
    bool parentGone() const;

    int outputFd_ = -1; // -1 when not watched
    std::optional<pid_t> parent_;
    int parentFd_ = -1;          // pidfd of the parent; -1: asked by polling getppid()
    int wakeFd_ = -1;            // eventfd that ends the watch (tests)
    std::function<void()> gone_; // the watch's thread only, once started
    std::thread thread_;         // last: starts once everything above is set
};

} // namespace tambrel
