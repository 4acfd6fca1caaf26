#include "app/host_watch.h"

#include "platform/process_control.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tambrel {

namespace {

// Without a pidfd (kernels before 5.3) the parent is asked for this often.
constexpr int parentPollMs = 200;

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

HostWatch::HostWatch(Watched watched, std::function<void()> gone)
    : outputFd_(hasReaderToLose(watched.outputFd) ? watched.outputFd : -1),
      parent_(watched.parent),
      gone_(std::move(gone))
{
    if (outputFd_ < 0 && !parent_) return;
    // A pidfd follows the parent process as a whole: it becomes readable when
    // the process exits, not when the thread that spawned us does.
    if (parent_) parentFd_ = openProcessFd(*parent_);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    auto started = startThreadWithSignalsBlocked([this] { run(); });
    if (!started) throw std::system_error(int(started.error().code), std::generic_category(), "thread");
    thread_ = std::move(*started);
}

HostWatch::~HostWatch()
{
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (parentFd_ >= 0) ::close(parentFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool HostWatch::parentGone() const
{
    // Once the parent has exited we belong to a reaper (PID 1 or a
    // subreaper), so a different parent means ours is gone. This also covers
    // a parent that exited before its pidfd was opened.
    return parent_ && ::getppid() != *parent_;
}

void HostWatch::run()
{
    for (;;) {
        if (parentGone()) break;
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {wakeFd_, POLLIN, 0};
        int outputAt = -1, parentAt = -1;
        // No events asked: a pipe without readers reports POLLERR and a
        // closed socket POLLHUP regardless; readable data is not our business.
        if (outputFd_ >= 0) {
            outputAt = static_cast<int>(count);
            fds[count++] = {outputFd_, 0, 0};
        }
        if (parentFd_ >= 0) {
            parentAt = static_cast<int>(count);
            fds[count++] = {parentFd_, POLLIN, 0};
        }
        const int timeout = parent_ && parentFd_ < 0 ? parentPollMs : -1;
        if (outputAt < 0 && parentAt < 0 && timeout < 0) return; // nothing left to watch
        if (::poll(fds, count, timeout) < 0) continue;           // EINTR
        if (fds[0].revents != 0) return;                         // told to end: nothing is reported
        if (outputAt >= 0) {
            const short events = fds[outputAt].revents;
            if (events & POLLNVAL)
                outputFd_ = -1; // closed under us: nothing more to tell
            else if (events & (POLLERR | POLLHUP))
                break;
        }
        if (parentAt >= 0 && fds[parentAt].revents != 0) break;
    }
    gone_();
}

} // namespace tambrel
