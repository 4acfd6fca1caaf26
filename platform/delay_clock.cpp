#include "platform/delay_clock.h"

#include <algorithm>

namespace tambrel {

namespace {

class SteadyDelayClock final : public DelayClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    std::chrono::milliseconds realWaitUntil(TimePoint deadline) const override
    {
        // Rounded up: waking a millisecond early would only mean waiting again.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
        return std::max(wait, std::chrono::milliseconds(0));
    }
};

} // namespace

const DelayClock& steadyDelayClock()
{
    static const SteadyDelayClock clock;
    return clock;
}

} // namespace tambrel
