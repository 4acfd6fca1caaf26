// A single-producer, single-consumer queue of variable-size records in one
// buffer allocated up front: the audio queue pushes, the writer thread pops,
// and neither ever waits for the other or allocates.
#pragma once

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

    explicit RecordRing(std::size_t capacityBytes);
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
    // Hands the space of every record read so far back to the producer.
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

    const std::size_t capacity_;
    const std::unique_ptr<std::byte[]> storage_;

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
