#include "app/host_watch.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tambrel {

namespace {

// Without a pidfd (kernels before 5.3) the parent is asked for this often.
constexpr auto parentPollInterval = std::chrono::milliseconds(200);

bool hasReaderToLose(int fd)
{
    struct stat st;
    return fd >= 0 && ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

int openProcessFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

} // namespace

bool HostWatch::State::reportOnce()
{
    std::lock_guard lock(mutex);
    if (ended) return false;
    ended = true;
    gone();
    return true;
}

bool HostWatch::State::parentGone() const
{
    // Once the parent has exited we belong to a reaper (PID 1 or a
    // subreaper), so a different parent means ours is gone. This also covers
    // a parent that exited before its pidfd was opened.
    return parent && ::getppid() != *parent;
}

HostWatch::HostWatch(Watched watched, MainQueue& queue, std::function<void()> gone)
    : queue_(queue), state_(std::make_shared<State>())
{
    state_->gone = std::move(gone);
    state_->parent = watched.parent;
    const int outputFd = hasReaderToLose(watched.outputFd) ? watched.outputFd : -1;
    watching_ = outputFd >= 0 || watched.parent.has_value();
    if (!watching_) return;

    // No events asked: a pipe without readers reports POLLERR and a closed
    // socket POLLHUP regardless; readable data is not our business.
    if (outputFd >= 0) {
        outputWatch_ = queue_.watchDescriptor(outputFd, 0, [state = state_](short revents) {
            if (revents & POLLNVAL) return false; // closed under us: nothing more to tell
            if (revents & (POLLERR | POLLHUP)) {
                state->reportOnce();
                return false;
            }
            return true;
        });
    }
    if (!watched.parent) return;
    if (state_->parentGone()) {
        queue_.async([state = state_] { state->reportOnce(); });
        return;
    }
    // A pidfd follows the parent process as a whole: it becomes readable when
    // the process exits, not when the thread that spawned us does.
    parentFd_ = openProcessFd(*watched.parent);
    if (parentFd_ >= 0) {
        parentWatch_ = queue_.watchDescriptor(parentFd_, POLLIN, [state = state_](short) {
            state->reportOnce();
            return false;
        });
        // Gone between the first question and the pidfd: the pidfd may be
        // another process's, so ask once more.
        if (state_->parentGone()) queue_.async([state = state_] { state->reportOnce(); });
        return;
    }
    askParentLater(queue_, state_);
}

void HostWatch::askParentLater(MainQueue& queue, const std::shared_ptr<State>& state)
{
    queue.asyncAfter(queue.clock().now() +
                         std::chrono::duration_cast<DelayClock::Duration>(parentPollInterval),
                     [&queue, state] {
                         {
                             std::lock_guard lock(state->mutex);
                             if (state->ended) return;
                         }
                         if (state->parentGone())
                             state->reportOnce();
                         else
                             askParentLater(queue, state);
                     });
}

HostWatch::~HostWatch()
{
    // Ended first: a handler already under way on the loop finishes (the lock
    // waits for it) and reports nothing after this.
    {
        std::lock_guard lock(state_->mutex);
        state_->ended = true;
    }
    if (outputWatch_) queue_.unwatchDescriptor(*outputWatch_);
    if (parentWatch_) queue_.unwatchDescriptor(*parentWatch_);
    if (parentFd_ >= 0) ::close(parentFd_);
}

} // namespace tambrel
