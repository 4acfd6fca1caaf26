// Preloaded into tambrel by the unheard-change test: while the file named by
// TAMBREL_TEST_DEAF_WHILE exists, the connection's server events never reach
// it, as when pipewire-pulse misses a default change for one client.
// Everything else of libpulse is left as it is.
#include <dlfcn.h>
#include <sys/stat.h>
#include <pulse/context.h>
#include <pulse/subscribe.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace {

struct Subscriber {
    pa_context_subscribe_cb_t callback = nullptr;
    void* userdata = nullptr;
};

// The shim's own bookkeeping: which callback each context asked for.
struct Subscribers {
    std::mutex mutex;
    std::unordered_map<pa_context*, Subscriber> byContext;
};

Subscribers& subscribers()
{
    static Subscribers all;
    return all;
}

bool deaf()
{
    const char* flag = std::getenv("TAMBREL_TEST_DEAF_WHILE");
    struct stat status {};
    return flag != nullptr && ::stat(flag, &status) == 0;
}

void filtered(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void*)
{
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER && deaf()) return;
    Subscriber subscriber;
    {
        std::lock_guard lock(subscribers().mutex);
        const auto found = subscribers().byContext.find(context);
        if (found == subscribers().byContext.end()) return;
        subscriber = found->second;
    }
    if (subscriber.callback != nullptr) subscriber.callback(context, type, index, subscriber.userdata);
}

} // namespace

extern "C" void pa_context_set_subscribe_callback(pa_context* context, pa_context_subscribe_cb_t callback,
                                                  void* userdata)
{
    using SetSubscribeCallback = void (*)(pa_context*, pa_context_subscribe_cb_t, void*);
    auto real = reinterpret_cast<SetSubscribeCallback>(dlsym(RTLD_NEXT, "pa_context_set_subscribe_callback"));
    if (real == nullptr) return;
    {
        std::lock_guard lock(subscribers().mutex);
        if (callback == nullptr)
            subscribers().byContext.erase(context);
        else
            subscribers().byContext[context] = {callback, userdata};
    }
    real(context, callback == nullptr ? nullptr : &filtered, nullptr);
}
