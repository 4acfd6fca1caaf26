#include "platform/dispatch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

namespace tambrel {

// --- WorkRing --------------------------------------------------------------

void WorkRing::push(Work work)
{
    if (count_ == slots_.size()) {
        // Grow and unwrap; only happens until the deepest backlog is reached.
        std::vector<Work> grown(std::max<std::size_t>(16, slots_.size() * 2));
        for (std::size_t i = 0; i < count_; ++i)
            grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_ = std::move(grown);
        head_ = 0;
    }
    slots_[(head_ + count_) % slots_.size()] = std::move(work);
    ++count_;
}

Work WorkRing::pop()
{
    Work work = std::move(slots_[head_]);
    slots_[head_] = nullptr;
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return work;
}

// --- SerialQueue -----------------------------------------------------------

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label)
{
    return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label)));
}

namespace {

// Thread names hold 15 characters: the label's last two parts say the most
// ("org.tambrel.pulse.callbacks" -> "pulse.callbacks").
std::string threadNameOf(const std::string& label)
{
    auto cut = label.rfind('.');
    if (cut != std::string::npos && cut > 0) cut = label.rfind('.', cut - 1);
    std::string name = cut == std::string::npos ? label : label.substr(cut + 1);
    return name.substr(0, 15);
}

void nameThisThread(const std::string& name)
{
    ::pthread_setname_np(::pthread_self(), name.c_str());
}

} // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {}

SerialQueue::~SerialQueue()
{
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        thread = std::move(thread_);
    }
    state_->wake.notify_one();
    if (!thread.joinable()) return; // never got work
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach(); // the last holder let go from inside a work item
    else
        thread.join();
}

void SerialQueue::async(Work work)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->ring.push(std::move(work));
        if (!thread_.joinable()) {
            auto started = startThreadWithSignalsBlocked(
                [state = state_, name = threadNameOf(label_)] { run(state, name); });
            // Work left without a thread would never run, and a stop waits
            // on some of it: no recording can go on from here.
            if (!started)
                failProcess("cannot start the thread of queue " + label_ + ": " +
                            started.error().description);
            thread_ = std::move(*started);
            threadId_.store(thread_.get_id());
        }
    }
    state_->wake.notify_one();
}

bool SerialQueue::isCurrent() const
{
    return threadId_.load() == std::this_thread::get_id();
}

void SerialQueue::run(const std::shared_ptr<State>& state, const std::string& threadName)
{
    nameThisThread(threadName);
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->ring.empty(); });
        if (state->ring.empty()) return; // stopping and drained
        Work work = state->ring.pop();
        lock.unlock();
        work();
        work = nullptr; // release captures outside the lock
        lock.lock();
    }
}

// --- Signals ---------------------------------------------------------------

namespace {

// The signals routed to sources, and the signalfd that reports them to the
// main loop. Set up on the main thread before any signal is routed; never
// closed.
sigset_t routedSignals;
int signalFd = -1;

// Sources indexed by signal number; main thread only after start-up.
std::array<std::weak_ptr<SignalSource>, 65>& sourceTable()
{
    static std::array<std::weak_ptr<SignalSource>, 65> table;
    return table;
}

} // namespace

Status routeSignalToSources(int signalNumber)
{
    // The signalfd first: a signal blocked with nothing to read it would
    // leave the process deaf to it.
    sigset_t routed = routedSignals;
    sigaddset(&routed, signalNumber);
    if (signalFd < 0 || ::signalfd(signalFd, &routed, 0) < 0)
        return posixError(signalFd < 0 ? EBADF : errno,
                          std::string("cannot route SIG") + sigabbrev_np(signalNumber) + " to the main loop");
    routedSignals = routed;

    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signalNumber);
    // Blocked first: from here on the signal stays pending until the loop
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

std::shared_ptr<SignalSource> SignalSource::makeSignalSource(int signalNumber, MainQueue& queue)
{
    auto source = std::shared_ptr<SignalSource>(new SignalSource(signalNumber, queue));
    if (signalNumber > 0 && signalNumber < int(sourceTable().size())) sourceTable()[signalNumber] = source;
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

// --- MainQueue -------------------------------------------------------------

MainQueue& MainQueue::shared()
{
    static MainQueue queue(steadyDelayClock());
    return queue;
}

MainQueue::MainQueue(const DelayClock& clock) : clock_(clock)
{
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        failure_ = posixError(errno, "cannot make the main loop's wake-up descriptor");
        return;
    }
    // The signalfd is the process's, made by the first queue; signals are
    // only read by a queue that runs its loop, which in the program is the
    // shared one.
    if (signalFd < 0) {
        sigemptyset(&routedSignals);
        signalFd = ::signalfd(-1, &routedSignals, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signalFd < 0) failure_ = posixError(errno, "cannot make the main loop's signal descriptor");
    }
}

MainQueue::~MainQueue()
{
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
    async([this] { stopRequested_ = true; });
}

void MainQueue::dispatchSignal(int signalNumber)
{
    if (signalNumber <= 0 || signalNumber >= int(sourceTable().size())) return;
    if (auto source = sourceTable()[signalNumber].lock()) source->deliver();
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

        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {signalFd, POLLIN, 0}};
        const int ready = ::poll(fds, signalFd >= 0 ? 2 : 1, timeoutMs);
        if (ready <= 0) continue; // timeout or EINTR
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
        }
        if (signalFd >= 0 && (fds[1].revents & POLLIN)) {
            signalfd_siginfo infos[8];
            const ssize_t n = ::read(signalFd, infos, sizeof infos);
            for (ssize_t i = 0; n > 0 && i < n / ssize_t(sizeof infos[0]); ++i)
                dispatchSignal(int(infos[i].ssi_signo));
        }
    }
}

// --- Start task and exit ---------------------------------------------------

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

Status launchStartTask(Work body)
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
