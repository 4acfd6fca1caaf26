// Carries captured audio from the sound server's thread to the output's queue.
//
// Audio is copied into blocks allocated up front and posted to the queue one
// block per work item; the item delivers the block to the output and hands it
// back. In steady state nothing allocates: the posted closure holds a single
// pointer, which std::function keeps inline. A stalled queue empties the pool;
// further audio is then dropped and counted, never waited for.
#pragma once

#include "platform/media_services.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tambrel {

class AudioHandOff : public std::enable_shared_from_this<AudioHandOff> {
public:
    struct Target {
        std::weak_ptr<StreamOutput> output;
        std::shared_ptr<SerialQueue> queue;
        std::weak_ptr<Stream> stream;  // passed to the output; may be gone
    };

    static std::shared_ptr<AudioHandOff> create(Target target, AudioStreamDescription format,
                                                std::size_t blockCount, std::size_t framesPerBlock);

    // Copies `frames` interleaved frames stamped at `startFrame` (timescale =
    // sample rate), split over as many blocks as needed, and posts them.
    // Returns the frames that found no free block (and were dropped).
    std::int64_t post(std::span<const std::byte> data, std::int64_t startFrame);

    std::int64_t framesDropped() const { return dropped_.load(std::memory_order_relaxed); }
    std::size_t blocksFree() const;
    const AudioStreamDescription& format() const { return format_; }

private:
    struct Block {
        std::vector<std::byte> bytes;
        std::size_t size = 0;
        std::int64_t startFrame = 0;
        // Set while the block is on the queue: keeps the hand-off alive until
        // every posted block has been delivered.
        std::shared_ptr<AudioHandOff> owner;
    };

    AudioHandOff(Target target, AudioStreamDescription format, std::size_t blockCount,
                 std::size_t framesPerBlock);
    Block* acquire();
    void release(Block* block);
    void deliver(Block& block);

    const Target target_;
    const AudioStreamDescription format_;
    const std::size_t frameBytes_;
    std::vector<Block> blocks_;           // fixed after construction
    mutable std::mutex freeMutex_;        // guards free_
    std::vector<Block*> free_;            // capacity reserved for every block
    std::atomic<std::int64_t> dropped_{0};
};

} // namespace tambrel
