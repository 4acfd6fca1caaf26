// The recording's format as libpulse takes it: the sample spec of the
// stream's configuration (16-bit little-endian, interleaved) and buffer
// attributes that leave every length to the server but the fragment size.
#pragma once

#include "platform/media_services.h"

#include <pulse/def.h>
#include <pulse/sample.h>

#include <cstdint>

namespace tambrel {

class RecordFormat {
public:
    explicit RecordFormat(const StreamConfiguration& configuration);

    // Whether the server can record this many channels at this rate.
    bool supported() const;
    const pa_sample_spec& spec() const { return spec_; }
    // The fragment size is how much audio the server hands over at a time.
    pa_buffer_attr attributes(std::uint64_t fragmentMicroseconds) const;
    // The shortest fragment, in microseconds that attributes() turns back
    // into whole frames, that a graph running at `graphRate` (0: unknown,
    // taken as ours) counts as at least `cycleFrames` of its own frames:
    // pipewire-pulse makes a record stream's fragment its node's latency,
    // and the graph runs the largest power of two at or below the smallest
    // latency, each rounded down.
    std::uint64_t fragmentForCycle(std::uint32_t graphRate, std::uint32_t cycleFrames) const;

private:
    const std::int32_t sampleRate_;
    const std::int32_t channelCount_;
    const pa_sample_spec spec_;
};

} // namespace tambrel
