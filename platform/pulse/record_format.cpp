#include "platform/pulse/record_format.h"

namespace tambrel {

RecordFormat::RecordFormat(const StreamConfiguration& configuration)
    : sampleRate_(configuration.sampleRate),
      channelCount_(configuration.channelCount),
      spec_{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(configuration.sampleRate),
            static_cast<std::uint8_t>(configuration.channelCount)}
{
}

bool RecordFormat::supported() const
{
    return sampleRate_ > 0 && channelCount_ > 0 &&
           channelCount_ <= static_cast<std::int32_t>(PA_CHANNELS_MAX) && pa_sample_spec_valid(&spec_) != 0;
}

pa_buffer_attr RecordFormat::attributes(std::uint64_t fragmentMicroseconds) const
{
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragmentMicroseconds, &spec_));
    return attributes;
}

std::uint64_t RecordFormat::fragmentForCycle(std::uint32_t graphRate, std::uint32_t cycleFrames) const
{
    const auto rate = static_cast<std::uint64_t>(sampleRate_);
    if (rate == 0) return 0;
    const std::uint64_t graph = graphRate == 0 ? rate : graphRate;
    // Our frames, rounded up so that the graph's count of them, rounded
    // down, is still the whole cycle; then microseconds rounded up so that
    // pa_usec_to_bytes, which rounds down, gives those frames back.
    const std::uint64_t frames = (std::uint64_t(cycleFrames) * rate + graph - 1) / graph;
    return (frames * 1'000'000 + rate - 1) / rate;
}

} // namespace tambrel
