// Carries captured audio from the sound server's thread to the output's queue.
//
// Audio is copied into blocks allocated up front. Consecutive chunks share a
// block until it holds `framesPerPost` frames (fewer wake-ups downstream);
// the blocks one post() fills go to the queue as one work item, which
// delivers each to the output and hands it back. In steady state nothing allocates: the posted
// closure holds a single pointer, which std::function keeps inline. A stalled
// queue empties the pool; the stream asks makeRoomFor() before each chunk and
// holds reading until there is room, so the audio waits with the server, not
// here. Only a chunk larger than the whole pool loses the frames that find no
// block, and those are counted. Nothing here waits.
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
        std::weak_ptr<Stream> stream; // passed to the output; may be gone
    };

    // framesPerPost 0: every post() is handed on at once.
    static std::shared_ptr<AudioHandOff> create(Target target, AudioStreamDescription format,
                                                std::size_t blockCount, std::size_t framesPerBlock,
                                                std::size_t framesPerPost = 0);

    // Copies interleaved frames stamped at `startFrame` (timescale = sample
    // rate). A block is handed on once it holds framesPerPost frames, is
    // full, or the next audio does not follow on; the very first audio goes
    // at once. Returns the frames that found no free block (and were
    // dropped). From one thread at a time.
    std::int64_t post(std::span<const std::byte> data, std::int64_t startFrame);
    // Hands on the block being filled. Same thread as post().
    void flush();
    // Whether post() would find room for all of `bytes` now, or never could
    // (more than the whole pool). When it would not, the block being filled
    // is handed on, so that every block can come back for the chunk: one
    // held back would leave a chunk needing the whole pool waiting for good.
    // Same thread as post().
    [[nodiscard]] bool makeRoomFor(std::size_t bytes);

    std::int64_t framesDropped() const { return dropped_.load(std::memory_order_relaxed); }
    std::size_t blocksFree() const;
    const AudioStreamDescription& format() const { return format_; }

private:
    struct Block {
        std::unique_ptr<std::byte[]> storage;
        std::span<std::byte> bytes; // all of storage
        std::size_t size = 0;
        std::int64_t startFrame = 0;
        // Set while the block is on the queue: keeps the hand-off alive until
        // every posted block has been delivered.
        std::shared_ptr<AudioHandOff> owner;
        Block* next = nullptr; // the block handed on after it in the same work item
    };
    // Blocks to hand on in one work item, in order.
    struct Chain {
        Block* first = nullptr;
        Block* last = nullptr;
        void append(Block* block);
    };

    AudioHandOff(Target target, AudioStreamDescription format, std::size_t blockCount,
                 std::size_t framesPerBlock, std::size_t framesPerPost);
    Block* acquire();
    // Posts the chain as one work item and empties it.
    void handOn(Chain& chain);
    void release(Block* block);
    void deliver(Block& block);

    const Target target_;
    const AudioStreamDescription format_;
    const std::size_t frameBytes_;
    const std::size_t bytesPerPost_;
    std::vector<Block> blocks_;    // fixed after construction
    mutable std::mutex freeMutex_; // guards free_
    std::vector<Block*> free_;     // capacity reserved for every block
    std::atomic<std::int64_t> dropped_{0};
    Block* filling_ = nullptr; // the posting thread's only
    bool postedAny_ = false;   // the posting thread's only
};

} // namespace tambrel
