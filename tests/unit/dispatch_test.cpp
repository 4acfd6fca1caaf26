// The dispatch layer: order on serial queues, the main loop's timers, and
// signal sources that see signals whose default action is gone.
#include "platform/main_queue.h"
#include "platform/process_control.h"
#include "platform/serial_queue.h"
#include "platform/signal_source.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace tambrel::testing {
namespace {

// Threads of this process that carry the name, from /proc/self/task.
int threadsNamed(const std::string& name)
{
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

bool threadGoneWithin(pid_t tid, std::chrono::milliseconds timeout)
{
    return waitFor([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); },
                   timeout);
}

TEST(SerialQueue, RunsWorkInOrderOneAtATime)
{
    auto queue = SerialQueue::create("test.order");
    std::vector<int> seen; // queue's thread only, read after the drain
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 1000; ++i) {
        queue->async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            running.fetch_sub(1);
        });
    }
    std::promise<void> drained;
    queue->async([&] { drained.set_value(); });
    drained.get_future().wait();
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(seen[static_cast<size_t>(i)], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, RunsWhatWasSubmittedBeforeItsLastHolderLetGo)
{
    std::atomic<int> ran{0};
    {
        auto queue = SerialQueue::create("test.drain");
        for (int i = 0; i < 100; ++i)
            queue->async([&] { ++ran; });
    }
    EXPECT_EQ(ran, 100);
}

TEST(SerialQueue, StartsItsThreadWhenItFirstGetsWorkAndEndsItWithTheLastHolder)
{
    // A queue that never gets work never has a thread, and lets go at once.
    {
        auto idle = SerialQueue::create("test.idle.probe");
        EXPECT_EQ(threadsNamed("idle.probe"), 0);
        EXPECT_FALSE(idle->isCurrent());
    }
    EXPECT_EQ(threadsNamed("idle.probe"), 0);

    auto queue = SerialQueue::create("test.lazy.probe");
    EXPECT_EQ(threadsNamed("lazy.probe"), 0);
    std::promise<pid_t> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> current{false};
    queue->async([&, released] {
        current = queue->isCurrent();
        started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        released.wait();
    });
    const pid_t tid = started.get_future().get();
    EXPECT_TRUE(current);
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_EQ(threadsNamed("lazy.probe"), 1); // one thread, named after the label
    for (int i = 0; i < 10; ++i)
        queue->async([] {});
    EXPECT_EQ(threadsNamed("lazy.probe"), 1); // more work, still the same thread
    release.set_value();
    queue.reset();
    EXPECT_TRUE(threadGoneWithin(tid, std::chrono::seconds(2)));
}

// The address space in use now, from /proc/self/status (VmSize, in KiB).
std::size_t addressSpaceInUse()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
    return 0;
}

// A queue that cannot have its thread cannot run what it was given, and a stop
// may wait on that: the process says so and ends with 2 (it used to abort on
// the exception from whichever thread submitted the work).
TEST(SerialQueueDeathTest, NoThreadForItsWorkIsALineAndTwo)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer maps memory of its own for a new thread before the stack";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto submitWithoutRoomForAThread = [] {
        auto queue = SerialQueue::create("test.nothread.probe");
        // Room for what is mapped already and a little heap, not for a stack.
        rlimit tight;
        tight.rlim_cur = addressSpaceInUse() + (1 << 20);
        tight.rlim_max = RLIM_INFINITY;
        ::setrlimit(RLIMIT_AS, &tight);
        queue->async([] {});
    };
    EXPECT_EXIT(
        submitWithoutRoomForAThread(), ::testing::ExitedWithCode(2),
        "^ERROR: cannot start the thread of queue test.nothread.probe: Resource temporarily unavailable\n$");
}

TEST(StartTask, ItsThreadEndsWhenTheStartSequenceReturns)
{
    std::promise<pid_t> ran;
    launchStartTask([&] { ran.set_value(static_cast<pid_t>(::syscall(SYS_gettid))); });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const pid_t tid = future.get();
    EXPECT_NE(tid, static_cast<pid_t>(::syscall(SYS_gettid)));
    EXPECT_TRUE(threadGoneWithin(tid, std::chrono::seconds(2)));
}

using namespace std::chrono_literals;

// The loop's order, on a clock the test moves: no real time passes.
TEST(MainQueue, RunsWorkFirstThenTimersByDeadlineOnceTheClockReachesThem)
{
    ManualClock clock;
    MainQueue queue(clock);
    std::vector<std::string> events; // this thread only
    const auto start = clock.now();
    queue.asyncAfter(start + 60ms, [&] { events.push_back("late"); });
    queue.asyncAfter(start + 20ms, [&] { events.push_back("early"); });
    queue.asyncAfter(start + 20ms, [&] { events.push_back("early, set second"); });
    queue.async([&] { events.push_back("work"); });

    struct Step {
        std::chrono::milliseconds advance;
        std::vector<std::string> seen;
    };
    const Step steps[] = {
        {0ms, {"work"}},
        {19ms, {"work"}}, // a millisecond short of the deadline
        {1ms, {"work", "early", "early, set second"}},
        {39ms, {"work", "early", "early, set second"}},
        {1ms, {"work", "early", "early, set second", "late"}},
        {1h, {"work", "early", "early, set second", "late"}}, // each runs once
    };
    for (const Step& step : steps) {
        clock.advance(step.advance);
        EXPECT_FALSE(queue.runDue());
        EXPECT_EQ(events, step.seen) << "after " << (clock.now() - start) / 1ms << " ms";
    }
}

TEST(MainQueue, WorkPostedByATimerRunsBeforeTheNextTimerThatIsAlreadyDue)
{
    ManualClock clock;
    MainQueue queue(clock);
    std::vector<std::string> events;
    const auto start = clock.now();
    queue.asyncAfter(start + 10ms, [&] {
        events.push_back("first timer");
        queue.async([&] { events.push_back("posted by it"); });
        // Already due when set: runs in the same pass, after what is due earlier.
        queue.asyncAfter(start + 25ms, [&] { events.push_back("set by it"); });
    });
    queue.asyncAfter(start + 20ms, [&] { events.push_back("second timer"); });
    clock.advance(30ms); // everything is due at once, as after a stalled loop
    EXPECT_FALSE(queue.runDue());
    EXPECT_EQ(events, (std::vector<std::string>{"first timer", "posted by it", "second timer", "set by it"}));
}

TEST(MainQueue, StopEndsThePassAndLeavesLaterWorkForTheNextRun)
{
    ManualClock clock;
    MainQueue queue(clock);
    std::vector<std::string> events;
    queue.async([&] { events.push_back("before"); });
    queue.stop();
    queue.async([&] { events.push_back("after"); });
    EXPECT_TRUE(queue.runDue());
    EXPECT_EQ(events, (std::vector<std::string>{"before"}));
    EXPECT_FALSE(queue.runDue());
    EXPECT_EQ(events, (std::vector<std::string>{"before", "after"}));
}

// The whole loop in real time: poll(2) waits for timers, submitted work wakes
// it, and signals arrive as its events. The timers' order is proven above;
// here the gaps are wide so a loaded machine cannot reorder them.
TEST(MainQueue, RunsWorkTimersAndSignalEventsInRealTime)
{
    MainQueue& main = MainQueue::shared();
    std::vector<std::string> events; // main loop only (this thread)
    const auto now = main.clock().now();
    main.asyncAfter(now + 300ms, [&] { events.push_back("late timer"); });
    main.asyncAfter(now + 20ms, [&] { events.push_back("early timer"); });
    main.async([&] { events.push_back("work"); });

    // A source for SIGUSR1 whose action is routed to it: the signal no longer
    // ends the process and arrives as an event on the main loop. One raised
    // before resume() is delivered once the source resumes.
    auto source = SignalSource::makeSignalSource(SIGUSR1, main);
    routeSignalToSources(SIGUSR1, main);
    source->setEventHandler([&] { events.push_back("signal"); });
    ::raise(SIGUSR1);
    main.asyncAfter(now + 30ms, [&] { source->resume(); });
    main.asyncAfter(now + 40ms, [&] {
        // From another thread, as a host's kill() would land.
        std::thread([] { ::kill(::getpid(), SIGUSR1); }).join();
    });
    main.asyncAfter(now + 310ms, [&] { main.stop(); });

    main.run();
    EXPECT_EQ(events, (std::vector<std::string>{"work", "early timer", "signal", "signal", "late timer"}));
    EXPECT_GE(main.clock().now() - now, 310ms);
}

} // namespace
} // namespace tambrel::testing
