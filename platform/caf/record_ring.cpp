#include "platform/caf/record_ring.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tambrel::caf {

namespace {

constexpr std::size_t roundUp(std::size_t n, std::size_t to)
{
    return (n + to - 1) / to * to;
}

std::size_t pageBytes()
{
    static const std::size_t bytes = std::size_t(::sysconf(_SC_PAGESIZE));
    return bytes;
}

} // namespace

Result<std::unique_ptr<RecordRing>> RecordRing::create(std::size_t capacityBytes)
{
    const std::size_t capacity = roundUp(capacityBytes < alignment ? alignment : capacityBytes, alignment);
    const std::size_t mapped = roundUp(capacity, pageBytes());
    // Mapped rather than allocated, so that no page is resident before a
    // record lands on it and released pages can be given back. The first
    // touch of a page costs the pushing thread a fault of about a
    // microsecond, which the audio queue (not the sound server's thread)
    // takes; only a stall that fills the ring further than before touches
    // many at once.
    void* storage = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (storage == MAP_FAILED)
        return posixError(errno, "cannot map the writer's queue of " + std::to_string(mapped) + " bytes");
    return std::make_unique<RecordRing>(Mapped{}, capacity, mapped, static_cast<std::byte*>(storage));
}

RecordRing::RecordRing(Mapped, std::size_t capacity, std::size_t mappedBytes, std::byte* storage)
    : capacity_(capacity), mappedBytes_(mappedBytes), storage_(storage)
{
}

RecordRing::~RecordRing()
{
    ::munmap(storage_, mappedBytes_);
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
        std::memcpy(storage_ + at, &wrap, sizeof wrap);
        at = 0;
    }
    const Header header{kind, std::uint32_t(payloadBytes), frames};
    std::memcpy(storage_ + at, &header, sizeof header);
    pendingBytes_ = waste + need;
    return {storage_ + at + sizeof(Header), payloadBytes};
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
        std::memcpy(&header, storage_ + position, sizeof header);
        if (header.kind == Kind::wrap) {
            readCursor_ += capacity_ - position;
            continue;
        }
        record.kind = header.kind;
        record.frames = header.frames;
        record.payload = {storage_ + position + sizeof(Header), header.payloadBytes};
        readCursor_ += recordBytes(header.payloadBytes);
        return true;
    }
}

void RecordRing::release()
{
    // Before the space is published: once it is, the producer may write there.
    const std::uint64_t from = tail_.load(std::memory_order_relaxed);
    if (readCursor_ - from >= capacity_) {
        dropPages(0, capacity_);
    } else {
        const std::size_t start = std::size_t(from % capacity_);
        const std::size_t end = start + std::size_t(readCursor_ - from);
        dropPages(start, end < capacity_ ? end : capacity_);
        if (end > capacity_) dropPages(0, end - capacity_);
    }
    tail_.store(readCursor_, std::memory_order_release);
}

void RecordRing::dropPages(std::size_t from, std::size_t to) const
{
    const std::size_t first = roundUp(from, pageBytes());
    const std::size_t last = to == capacity_ ? mappedBytes_ : to / pageBytes() * pageBytes();
    // Only fails for arguments that are not ours to get wrong; the pages then stay.
    if (last > first) ::madvise(storage_ + first, last - first, MADV_DONTNEED);
}

void RecordRing::rewind()
{
    readCursor_ = tail_.load(std::memory_order_relaxed);
}

} // namespace tambrel::caf
