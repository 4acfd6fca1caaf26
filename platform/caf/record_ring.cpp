#include "platform/caf/record_ring.h"

#include <cstring>

namespace tambrel::caf {

namespace {

constexpr std::size_t roundUp(std::size_t n, std::size_t to)
{
    return (n + to - 1) / to * to;
}

} // namespace

RecordRing::RecordRing(std::size_t capacityBytes)
    : capacity_(roundUp(capacityBytes < alignment ? alignment : capacityBytes, alignment)),
      // Zeroed, so every page is touched now rather than on the audio thread.
      storage_(std::make_unique<std::byte[]>(capacity_))
{
}

std::size_t RecordRing::recordBytes(std::size_t payloadBytes)
{
    return sizeof(Header) + roundUp(payloadBytes, alignment);
}

std::size_t RecordRing::freeBytes() const
{
    return capacity_ - std::size_t(writeCursor_ - tail_.load(std::memory_order_acquire));
}

std::span<std::byte> RecordRing::reserve(Kind kind, std::int64_t frames, std::size_t payloadBytes)
{
    const std::size_t need = recordBytes(payloadBytes);
    const std::size_t position = std::size_t(writeCursor_ % capacity_);
    // A record never straddles the end of the buffer: the rest of the buffer
    // becomes a wrap record and the record starts at the beginning.
    const std::size_t waste = capacity_ - position < need ? capacity_ - position : 0;
    if (need > capacity_) return {};
    if (capacity_ - std::size_t(writeCursor_ - cachedTail_) < waste + need) {
        cachedTail_ = tail_.load(std::memory_order_acquire);
        if (capacity_ - std::size_t(writeCursor_ - cachedTail_) < waste + need) return {};
    }

    std::size_t at = position;
    if (waste != 0) {
        const Header wrap{Kind::wrap, 0, 0};
        std::memcpy(storage_.get() + at, &wrap, sizeof wrap);
        at = 0;
    }
    const Header header{kind, std::uint32_t(payloadBytes), frames};
    std::memcpy(storage_.get() + at, &header, sizeof header);
    pendingBytes_ = waste + need;
    return {storage_.get() + at + sizeof(Header), payloadBytes};
}

void RecordRing::commit()
{
    writeCursor_ += pendingBytes_;
    pendingBytes_ = 0;
    head_.store(writeCursor_, std::memory_order_release);
}

bool RecordRing::read(Record& record)
{
    for (;;) {
        if (readCursor_ == cachedHead_) {
            cachedHead_ = head_.load(std::memory_order_acquire);
            if (readCursor_ == cachedHead_) return false;
        }
        const std::size_t position = std::size_t(readCursor_ % capacity_);
        Header header;
        std::memcpy(&header, storage_.get() + position, sizeof header);
        if (header.kind == Kind::wrap) {
            readCursor_ += capacity_ - position;
            continue;
        }
        record.kind = header.kind;
        record.frames = header.frames;
        record.payload = {storage_.get() + position + sizeof(Header), header.payloadBytes};
        readCursor_ += recordBytes(header.payloadBytes);
        return true;
    }
}

void RecordRing::release()
{
    tail_.store(readCursor_, std::memory_order_release);
}

void RecordRing::rewind()
{
    readCursor_ = tail_.load(std::memory_order_relaxed);
}

} // namespace tambrel::caf
