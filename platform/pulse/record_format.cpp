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

} // namespace tambrel
