// Hands one result from a completion (any thread) to a waiting thread.
#pragma once

#include "platform/delay_clock.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace tambrel {

template <class T>
class OneShot {
public:
    OneShot() : state_(std::make_shared<State>()) {}

    // The setter can be copied into a completion and outlive the waiter. A
    // second call is ignored: the first answer stands.
    auto setter() const
    {
        return [state = state_](T value) {
            {
                std::lock_guard lock(state->mutex);
                if (state->value) return;
                state->value.emplace(std::move(value));
            }
            state->ready.notify_all();
        };
    }

    // The answer, or nothing once `bound` has passed on `clock` without one:
    // a completion that never comes must not hold the waiter for good.
    std::optional<T> wait(const DelayClock& clock, DelayClock::Duration bound)
    {
        const DelayClock::TimePoint deadline = clock.now() + bound;
        std::unique_lock lock(state_->mutex);
        while (!state_->value) {
            const std::chrono::milliseconds nap = clock.realWaitUntil(deadline);
            if (nap.count() == 0) return std::nullopt;
            state_->ready.wait_for(lock, nap);
        }
        return std::move(*state_->value);
    }

private:
    struct State {
        std::mutex mutex; // guards value
        std::condition_variable ready;
        std::optional<T> value;
    };
    std::shared_ptr<State> state_;
};

} // namespace tambrel
