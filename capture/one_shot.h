// Hands one result from a completion (any thread) to a waiting thread.
#pragma once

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

    T wait()
    {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return state_->value.has_value(); });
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
