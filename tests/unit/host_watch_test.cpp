// The process's own watchers: the host watch and the exit watchdog.
#include "app/exit_watchdog.h"
#include "app/host_watch.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <chrono>

namespace tambrel::testing {
namespace {

using namespace std::chrono_literals;

// Something that happens on another thread, waited for with a deadline.
struct Event {
    std::atomic<int> count{0};

    void happen() { ++count; }
    bool waitFor(std::chrono::milliseconds deadline)
    {
        return testing::waitFor([&] { return count > 0; }, deadline);
    }
    int seen() { return count; }
};

// A main queue whose loop runs on a thread of its own, as the program's runs
// on the main thread: the host watch reports from it.
struct RunningLoop {
    MainQueue queue{steadyDelayClock()};
    std::thread thread{[this] { queue.run(); }};
    ~RunningLoop()
    {
        queue.stop();
        thread.join();
    }
};

enum class Output { pipe, socket };

class ReaderLeaves : public ::testing::TestWithParam<Output> {};

TEST_P(ReaderLeaves, TellsOnceTheHostIsGone)
{
    int fds[2];
    if (GetParam() == Output::pipe)
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    else
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Event gone;
    RunningLoop loop;
    {
        HostWatch watch(HostWatch::Watched{fds[1], std::nullopt}, loop.queue, [&] { gone.happen(); });
        ASSERT_TRUE(watch.watching());
        // Data the host has not read yet is no reason.
        ASSERT_EQ(::write(fds[1], "READY\n", 6), 6);
        EXPECT_FALSE(gone.waitFor(100ms));
        ::close(fds[0]);
        EXPECT_TRUE(gone.waitFor(2s));
    }
    EXPECT_EQ(gone.seen(), 1);
    ::close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReaderLeaves, ::testing::Values(Output::pipe, Output::socket),
                         [](const auto& p) { return p.param == Output::pipe ? "pipe" : "socket"; });

TEST(HostWatch, AFileOrNothingToWatchStartsNoWatch)
{
    const int file = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    RunningLoop loop;
    HostWatch watch(HostWatch::Watched{file, std::nullopt}, loop.queue, [] { ADD_FAILURE() << "reported"; });
    EXPECT_FALSE(watch.watching());
    ::close(file);
}

TEST(HostWatch, AParentOtherThanOursCountsAsGone)
{
    // Our parent is alive; a "parent" that is not ours any more is a parent
    // that exited and left us to a reaper.
    Event gone;
    RunningLoop loop;
    HostWatch watch(HostWatch::Watched{-1, ::getppid() + 1}, loop.queue, [&] { gone.happen(); });
    EXPECT_TRUE(gone.waitFor(2s));
}

TEST(HostWatch, ALivingParentIsNoReason)
{
    Event gone;
    RunningLoop loop;
    {
        HostWatch watch(HostWatch::Watched{-1, ::getppid()}, loop.queue, [&] { gone.happen(); });
        EXPECT_TRUE(watch.watching());
        EXPECT_FALSE(gone.waitFor(300ms));
    }
    EXPECT_EQ(gone.seen(), 0); // ending the watch reports nothing
}

// The watchdog on a clock the test moves: five seconds take none. The real
// delay is proven end to end by the process tests.
TEST(ExitWatchdog, RunsTheEarliestArmedWorkOnItsOwnThreadOnceItsDeadlineHasCome)
{
    ManualClock clock;
    Event first, second;
    std::atomic<bool> onCallerThread{false};
    const auto caller = std::this_thread::get_id();
    ExitWatchdog watchdog(clock);
    const auto armedAt = clock.now();
    watchdog.arm(armedAt + 5s, [&] {
        onCallerThread = std::this_thread::get_id() == caller;
        first.happen();
    });
    // A later deadline does not push the first one back, nor replace its work.
    watchdog.arm(armedAt + 6s, [&] { second.happen(); });

    clock.advance(5s - 1ms);
    EXPECT_FALSE(first.waitFor(30ms)) << "ran before its deadline";
    clock.advance(1ms);
    // The arming thread is blocked the whole time, as a stuck stop would be.
    EXPECT_TRUE(first.waitFor(5s));
    EXPECT_FALSE(onCallerThread);
    clock.advance(1h);
    EXPECT_FALSE(second.waitFor(30ms));
}

TEST(ExitWatchdog, AnEarlierDeadlineTakesOver)
{
    ManualClock clock;
    Event late, early;
    ExitWatchdog watchdog(clock);
    watchdog.arm(clock.now() + 10s, [&] { late.happen(); });
    watchdog.arm(clock.now() + 5s, [&] { early.happen(); });
    clock.advance(5s);
    EXPECT_TRUE(early.waitFor(5s));
    clock.advance(1h);
    EXPECT_FALSE(late.waitFor(30ms));
    EXPECT_EQ(late.seen(), 0);
}

} // namespace
} // namespace tambrel::testing
