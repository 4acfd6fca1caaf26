#include "platform/main_queue.h"

#include "platform/signal_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tambrel {

MainQueue& MainQueue::shared()
{
    static MainQueue queue(steadyDelayClock());
    return queue;
}

MainQueue::MainQueue(const DelayClock& clock) : clock_(clock)
{
    sigemptyset(&readSignals_);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        failure_ = posixError(errno, "cannot make the main loop's wake-up descriptor");
        return;
    }
    // Reads nothing until a signal is routed to the queue's sources.
    signalFd_ = ::signalfd(-1, &readSignals_, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd_ < 0) failure_ = posixError(errno, "cannot make the main loop's signal descriptor");
}

MainQueue::~MainQueue()
{
    if (signalFd_ >= 0) ::close(signalFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void MainQueue::async(Work work)
{
    {
        std::lock_guard lock(mutex_);
        ring_.push(std::move(work));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void MainQueue::asyncAfter(TimePoint deadline, Work work)
{
    {
        std::lock_guard lock(mutex_);
        timers_.push_back(Timer{deadline, timerOrder_++, std::move(work)});
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void MainQueue::stop()
{
    async([this] {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    });
}

void MainQueue::addSource(const std::shared_ptr<SignalSource>& source)
{
    const int signalNumber = source->signalNumber();
    if (signalNumber > 0 && signalNumber < int(sources_.size())) sources_[std::size_t(signalNumber)] = source;
}

Status MainQueue::readSignal(int signalNumber)
{
    const std::string what = std::string("cannot route SIG") + sigabbrev_np(signalNumber) + " to the main loop";
    if (signalFd_ < 0) return posixError(EBADF, what);
    sigset_t read = readSignals_;
    sigaddset(&read, signalNumber);
    if (::signalfd(signalFd_, &read, 0) < 0) return posixError(errno, what);
    readSignals_ = read;
    return std::nullopt;
}

void MainQueue::dispatchSignal(int signalNumber)
{
    if (signalNumber <= 0 || signalNumber >= int(sources_.size())) return;
    if (auto source = sources_[std::size_t(signalNumber)].lock()) source->deliver();
}

bool MainQueue::runDue()
{
    // Submitted work before timers: work posted from a timer runs before the
    // next timer, as it would had the timers come due one by one.
    for (;;) {
        Work work;
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_) {
                stopRequested_ = false;
                return true;
            }
            if (!ring_.empty()) {
                work = ring_.pop();
            } else {
                const auto now = clock_.now();
                auto due =
                    std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
                        return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
                    });
                if (due != timers_.end() && due->deadline <= now) {
                    work = std::move(due->work);
                    timers_.erase(due);
                }
            }
        }
        if (!work) return false;
        work();
    }
}

void MainQueue::run()
{
    for (;;) {
        if (runDue()) return;

        int timeoutMs = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_ || !ring_.empty()) continue;
            if (!timers_.empty()) {
                auto next =
                    std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
                        return a.deadline < b.deadline;
                    })->deadline;
                timeoutMs = int(clock_.realWaitUntil(next).count());
            }
        }

        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
        const int ready = ::poll(fds, signalFd_ >= 0 ? 2 : 1, timeoutMs);
        if (ready <= 0) continue; // timeout or EINTR
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
        }
        if (signalFd_ >= 0 && (fds[1].revents & POLLIN)) {
            signalfd_siginfo infos[8];
            const ssize_t n = ::read(signalFd_, infos, sizeof infos);
            for (ssize_t i = 0; n > 0 && i < n / ssize_t(sizeof infos[0]); ++i)
                dispatchSignal(int(infos[i].ssi_signo));
        }
    }
}

} // namespace tambrel
