// A single-producer, single-consumer queue of variable-size records in one
// buffer mapped up front: the audio queue pushes, the writer thread pops,
// and neither ever waits for the other or allocates.
//
// Only the part that holds records is resident: the buffer's pages are
// touched when a record first lands on them, and pages the consumer has
// released go back to the kernel. The ring is sized for the longest stall
// it must ride out (seconds), while in steady state it holds one write's
// worth (a fraction of a second); the memory follows what it holds.
#pragma once

#include "platform/error.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tambrel::caf {

class RecordRing {
public:
    enum class Kind : std::uint32_t { audio = 1, silence = 2, wrap = 3 };

    struct Record {
        Kind kind = Kind::audio;
        std::int64_t frames = 0;
        std::span<const std::byte> payload;
    };

    // Fails when the buffer cannot be mapped.
    static Result<std::unique_ptr<RecordRing>> create(std::size_t capacityBytes);

private:
    struct Mapped {}; // only create() makes a ring
public:
    RecordRing(Mapped, std::size_t capacity, std::size_t mappedBytes, std::byte* storage);
    ~RecordRing();
    RecordRing(const RecordRing&) = delete;
    RecordRing& operator=(const RecordRing&) = delete;

    std::size_t capacity() const { return capacity_; }
    // Ring space one record with this payload takes (a wrap may waste up to
    // one more record's worth at the end of the buffer).
    static std::size_t recordBytes(std::size_t payloadBytes);

    // Producer side.
    // Space free now; it only grows until the producer pushes again.
    std::size_t freeBytes() const;
    // Room for a record, or an empty span (with no change) when there is none.
    // The payload is writable until commit(), which publishes the record.
    std::span<std::byte> reserve(Kind kind, std::int64_t frames, std::size_t payloadBytes);
    void commit();

    // Consumer side.
    // The next record after those already read, if any has been published.
    // Its payload stays valid until release().
    bool read(Record& record);
    // Whether a record has been published that read() has not returned yet.
    bool hasUnread() const { return head_.load(std::memory_order_acquire) != readCursor_; }
    // Hands the space of every record read so far back to the producer, and
    // the pages it covers wholly back to the kernel.
    void release();
    // Forgets the reads since the last release: those records are read again.
    void rewind();

private:
    struct Header {
        Kind kind;
        std::uint32_t payloadBytes;
        std::int64_t frames;
    };
    static_assert(sizeof(Header) == 16);
    static constexpr std::size_t alignment = 16;

    // Drops the pages lying wholly inside the bytes [from, to) of the
    // buffer; they read as zeros when touched again.
    void dropPages(std::size_t from, std::size_t to) const;

    const std::size_t capacity_;
    const std::size_t mappedBytes_; // capacity_ rounded up to whole pages
    std::byte* const storage_;      // mapped by create(), unmapped by the destructor

    // Byte counts since construction; positions are taken modulo capacity_.
    alignas(64) std::atomic<std::uint64_t> head_{0}; // published by the producer
    alignas(64) std::atomic<std::uint64_t> tail_{0}; // published by the consumer

    alignas(64) std::uint64_t writeCursor_ = 0; // producer only
    std::uint64_t cachedTail_ = 0;              // producer only
    std::size_t pendingBytes_ = 0;              // producer only

    alignas(64) std::uint64_t readCursor_ = 0; // consumer only
    std::uint64_t cachedHead_ = 0;             // consumer only
};

} // namespace tambrel::caf
