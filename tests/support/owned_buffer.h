// A sample buffer with storage of its own, in any layout the capture
// delivers, for feeding the writer or the session.
#pragma once

#include "platform/media_services.h"
#include "tests/support/test_signal.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tambrel::testing {

enum class Layout { floatInterleaved, floatPlanar, int16Interleaved, int16Planar };
std::string layoutName(Layout layout);

class OwnedBuffer {
public:
    // 10 ms of stereo 16-bit interleaved silence at 48 kHz, stamped `at`.
    explicit OwnedBuffer(CMTime at = makeTime(0, 48000));
    // `interleaved` laid out as `layout`. Float samples are v / 32768, which
    // convert back to v exactly.
    OwnedBuffer(const Samples& interleaved, int channels, Layout layout, CMTime at,
                double sampleRate = 48000);

    // Copies and moves keep the view on the copy's own storage.
    OwnedBuffer(const OwnedBuffer& other);
    OwnedBuffer& operator=(const OwnedBuffer& other);
    OwnedBuffer(OwnedBuffer&& other) noexcept;
    OwnedBuffer& operator=(OwnedBuffer&& other) noexcept;

    // Readiness and time may be changed here; the data stays as made.
    SampleBuffer& buffer() { return buffer_; }
    const SampleBuffer& get() const { return buffer_; }

private:
    std::vector<std::byte> bytes_;
    SampleBuffer buffer_;
};

} // namespace tambrel::testing
