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

std::uint64_t MainQueue::watchDescriptor(int fd, short events, DescriptorReady ready)
{
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = ++watchOrder_;
        watches_.push_back(Watch{id, fd, events, std::make_shared<DescriptorReady>(std::move(ready))});
    }
    // A loop waiting in poll() learns of the descriptor on its next pass.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    return id;
}

void MainQueue::unwatchDescriptor(std::uint64_t id)
{
    {
        std::lock_guard lock(mutex_);
        std::erase_if(watches_, [id](const Watch& watch) { return watch.id == id; });
    }
    // A loop waiting in poll() lets go of the descriptor, which its owner may
    // close next.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void MainQueue::runWatch(std::uint64_t id, short revents)
{
    std::shared_ptr<DescriptorReady> ready;
    {
        std::lock_guard lock(mutex_);
        auto watch =
            std::find_if(watches_.begin(), watches_.end(), [id](const Watch& w) { return w.id == id; });
        if (watch == watches_.end()) return; // ended by an earlier handler of this pass
        ready = watch->ready;
    }
    if (!(*ready)(revents)) unwatchDescriptor(id);
}

void MainQueue::addSource(const std::shared_ptr<SignalSource>& source)
{
    const int signalNumber = source->signalNumber();
    if (signalNumber > 0 && signalNumber < int(sources_.size())) sources_[std::size_t(signalNumber)] = source;
}

Status MainQueue::readSignal(int signalNumber)
{
    const std::string what =
        std::string("cannot route SIG") + sigabbrev_np(signalNumber) + " to the main loop";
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
    // Kept across passes, so that a pass allocates nothing once they have
    // grown to the watches there are.
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> watched;
    for (;;) {
        if (runDue()) return;

        int timeoutMs = -1;
        // The loop's own two descriptors first, then the watched ones.
        fds.assign({{wakeFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}});
        watched.clear();
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_ || !ring_.empty()) continue;
            for (const Watch& watch : watches_) {
                fds.push_back({watch.fd, watch.events, 0});
                watched.push_back(watch.id);
            }
            if (!timers_.empty()) {
                auto next =
                    std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
                        return a.deadline < b.deadline;
                    })->deadline;
                timeoutMs = int(clock_.realWaitUntil(next).count());
            }
        }

        // A negative descriptor is skipped by poll: a loop without a signalfd
        // still waits on the rest.
        const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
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
        for (std::size_t i = 0; i < watched.size(); ++i)
            if (fds[i + 2].revents != 0) runWatch(watched[i], fds[i + 2].revents);
    }
}

} // namespace tambrel
