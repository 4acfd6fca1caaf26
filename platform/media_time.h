// Media time: a rational number of seconds, as the capture service stamps
// buffers and the writer begins its session.
#pragma once

#include <cstdint>

namespace tambrel {

struct CMTime {
    enum Flags : std::uint32_t { valid = 1u << 0 };

    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;
    std::int64_t epoch = 0;

    bool isValid() const { return (flags & valid) != 0 && timescale > 0; }
    // value / timescale expressed in ticks of another timescale, rounded to
    // the nearest tick; exact for any 64-bit value (128-bit intermediate).
    std::int64_t convertScale(std::int32_t newTimescale) const;
    double seconds() const { return isValid() ? double(value) / double(timescale) : 0.0; }

    friend bool operator==(const CMTime&, const CMTime&) = default;
};

// A valid time of value / timescale seconds.
constexpr CMTime makeTime(std::int64_t value, std::int32_t timescale)
{
    return CMTime{value, timescale, CMTime::valid, 0};
}

inline std::int64_t CMTime::convertScale(std::int32_t newTimescale) const
{
    if (!isValid() || newTimescale <= 0) return 0;
    __extension__ using Wide = __int128;
    const Wide scaled = static_cast<Wide>(value) * newTimescale;
    const Wide half = timescale / 2;
    const Wide rounded = scaled >= 0 ? (scaled + half) / timescale : -((-scaled + half) / timescale);
    return static_cast<std::int64_t>(rounded);
}

} // namespace tambrel
