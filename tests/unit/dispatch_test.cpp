// The dispatch layer: order on serial queues, the main loop's timers, and
// signal sources that see signals whose default action is gone.
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>

namespace tambrel::testing {
namespace {

TEST(SerialQueue, RunsWorkInOrderOneAtATime)
{
    auto queue = SerialQueue::create("test.order");
    std::vector<int> seen;  // queue's thread only, read after the drain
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
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, RunsWhatWasSubmittedBeforeItsLastHolderLetGo)
{
    std::atomic<int> ran{0};
    {
        auto queue = SerialQueue::create("test.drain");
        for (int i = 0; i < 100; ++i) queue->async([&] { ++ran; });
    }
    EXPECT_EQ(ran, 100);
}

TEST(MainQueue, RunsWorkThenTimersByDeadlineAndSignalEvents)
{
    MainQueue& main = MainQueue::shared();
    std::vector<std::string> events;  // main loop only (this thread)
    const auto now = MainQueue::Clock::now();
    main.asyncAfter(now + std::chrono::milliseconds(60), [&] { events.push_back("late timer"); });
    main.asyncAfter(now + std::chrono::milliseconds(20), [&] { events.push_back("early timer"); });
    main.async([&] { events.push_back("work"); });

    // A source for SIGUSR1 whose action is routed to it: the signal no longer
    // ends the process and arrives as an event on the main loop. One raised
    // before resume() is delivered once the source resumes.
    auto source = SignalSource::makeSignalSource(SIGUSR1, main);
    routeSignalToSources(SIGUSR1);
    source->setEventHandler([&] { events.push_back("signal"); });
    ::raise(SIGUSR1);
    main.asyncAfter(now + std::chrono::milliseconds(30), [&] { source->resume(); });
    main.asyncAfter(now + std::chrono::milliseconds(40), [&] {
        // From another thread, as a host's kill() would land.
        std::thread([] { ::kill(::getpid(), SIGUSR1); }).join();
    });
    main.asyncAfter(now + std::chrono::milliseconds(100), [&] { main.stop(); });

    main.run();
    EXPECT_EQ(events, (std::vector<std::string>{"work", "early timer", "signal", "signal", "late timer"}));
    EXPECT_GE(MainQueue::Clock::now() - now, std::chrono::milliseconds(100));
}

} // namespace
} // namespace tambrel::testing
