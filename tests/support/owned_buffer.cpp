/*
 * Turns interleaved 16-bit samples into the bytes of one of four layouts and describes them in a
 * sample buffer whose data is a view of those bytes. The view must follow the storage, so each
 * copy or move operation points it at the new owner's bytes after taking over the other fields.
 */
#include "tests/support/owned_buffer.h"

#include <cstring>
#include <utility>

namespace tambrel::testing {

std::string layoutName(Layout layout)
{
    switch (layout) {
    case Layout::floatInterleaved:
        return "floatInterleaved";
    case Layout::floatPlanar:
        return "floatPlanar";
    case Layout::int16Interleaved:
        return "int16Interleaved";
    case Layout::int16Planar:
        return "int16Planar";
    }
    return "?";
}

// 960 values over two channels make the 480 frames of 10 ms.
OwnedBuffer::OwnedBuffer(CMTime at) : OwnedBuffer(Samples(960, 0), 2, Layout::int16Interleaved, at) {}

OwnedBuffer::OwnedBuffer(const Samples& interleaved, int channels, Layout layout, CMTime at,
                         double sampleRate)
{
    const bool isFloat = layout == Layout::floatInterleaved || layout == Layout::floatPlanar;
    const bool interleavedOut = layout == Layout::floatInterleaved || layout == Layout::int16Interleaved;
    // The channel count must not be zero, and the sample count should be a multiple of it: the
    // division drops a partial frame.
    const std::size_t frames = interleaved.size() / std::size_t(channels);
    const std::size_t bytesPerSample = isFloat ? 4 : 2;
    bytes_.resize(interleaved.size() * bytesPerSample);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < std::size_t(channels); ++c) {
            const std::int16_t v = interleaved[f * std::size_t(channels) + c];
            // Planar output puts each channel's frames in one run. With 480 stereo frames, frame 3
            // of channel 1 goes to index 7 interleaved and to 483 planar.
            const std::size_t index = interleavedOut ? f * std::size_t(channels) + c : c * frames + f;
            if (isFloat) {
                // Dividing by a power of two loses nothing: -32768 becomes -1.0 and 16384 becomes
                // 0.5.
                const float x = float(v) / 32768.0f;
                std::memcpy(bytes_.data() + index * 4, &x, 4);
            } else {
                std::memcpy(bytes_.data() + index * 2, &v, 2);
            }
        }
    }
    buffer_.dataReady = true;
    buffer_.presentationTimeStamp = at;
    buffer_.format =
        AudioStreamDescription{sampleRate, std::uint32_t(channels),
                               isFloat ? SampleFormat::float32 : SampleFormat::int16, interleavedOut};
    buffer_.frameCount = std::int64_t(frames);
    // Set once the bytes have their final size, since a later resize could move them from under
    // the view.
    buffer_.data = bytes_;
}

OwnedBuffer::OwnedBuffer(const OwnedBuffer& other) : bytes_(other.bytes_), buffer_(other.buffer_)
{
    // Until this line the copied view still refers to the other object's bytes.
    buffer_.data = bytes_;
}

OwnedBuffer& OwnedBuffer::operator=(const OwnedBuffer& other)
{
    if (this != &other) {
        bytes_ = other.bytes_;
        buffer_ = other.buffer_;
        buffer_.data = bytes_;
    }
    return *this;
}

OwnedBuffer::OwnedBuffer(OwnedBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)), buffer_(other.buffer_)
{
    buffer_.data = bytes_;
    // The source gives up its view because the storage now belongs here; its frame count, format
    // and time stay as they were.
    other.buffer_.data = {};
}

OwnedBuffer& OwnedBuffer::operator=(OwnedBuffer&& other) noexcept
{
    // Without this check, moving an object onto itself would clear its own view.
    if (this != &other) {
        bytes_ = std::move(other.bytes_);
        buffer_ = other.buffer_;
        buffer_.data = bytes_;
        other.buffer_.data = {};
    }
    return *this;
}

} // namespace tambrel::testing
