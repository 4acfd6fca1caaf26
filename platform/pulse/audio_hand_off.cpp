#include "platform/pulse/audio_hand_off.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tambrel {

std::shared_ptr<AudioHandOff> AudioHandOff::create(Target target, AudioStreamDescription format,
                                                   std::size_t blockCount, std::size_t framesPerBlock,
                                                   std::size_t framesPerPost)
{
    return std::shared_ptr<AudioHandOff>(
        new AudioHandOff(std::move(target), format, blockCount, framesPerBlock, framesPerPost));
}

AudioHandOff::AudioHandOff(Target target, AudioStreamDescription format, std::size_t blockCount,
                           std::size_t framesPerBlock, std::size_t framesPerPost)
    : target_(std::move(target)),
      format_(format),
      frameBytes_(format.bytesPerSample() * format.channelCount),
      bytesPerPost_(std::min(framesPerPost, framesPerBlock) * frameBytes_),
      blocks_(blockCount)
{
    free_.reserve(blockCount);
    for (Block& block : blocks_) {
        // Left untouched: a page becomes resident when audio first lands on
        // it, and the free list hands the block used last out first, so a
        // steady stream keeps one or two blocks resident, not the pool.
        const std::size_t size = framesPerBlock * frameBytes_;
        block.storage = std::make_unique_for_overwrite<std::byte[]>(size);
        block.bytes = {block.storage.get(), size};
        free_.push_back(&block);
    }
}

std::size_t AudioHandOff::blocksFree() const
{
    std::lock_guard lock(freeMutex_);
    return free_.size();
}

bool AudioHandOff::makeRoomFor(std::size_t bytes)
{
    if (frameBytes_ == 0 || blocks_.empty()) return true;
    const std::size_t blockBytes = blocks_.front().bytes.size();
    // The block being filled may not take the audio (it may not follow on):
    // count only free blocks, to be sure.
    const std::size_t needed = (bytes + blockBytes - 1) / blockBytes;
    // More than the whole pool holds can never be taken whole: say yes, and
    // post() drops what finds no block, as it counts.
    if (needed > blocks_.size() || blocksFree() >= needed) return true;
    // The queue is behind anyway: what is gathered goes on now and its block
    // comes back with the others.
    flush();
    return false;
}

AudioHandOff::Block* AudioHandOff::acquire()
{
    std::lock_guard lock(freeMutex_);
    if (free_.empty()) return nullptr;
    Block* block = free_.back();
    free_.pop_back();
    return block;
}

void AudioHandOff::release(Block* block)
{
    // The last posted block may hold the last reference to us: let it go only
    // after the free list is no longer touched.
    std::shared_ptr<AudioHandOff> keepAlive = std::move(block->owner);
    std::lock_guard lock(freeMutex_);
    free_.push_back(block);
}

std::int64_t AudioHandOff::post(std::span<const std::byte> data, std::int64_t startFrame)
{
    if (frameBytes_ == 0 || blocks_.empty()) return 0;
    const std::size_t blockBytes = blocks_.front().bytes.size();
    std::size_t offset = 0;
    std::int64_t frame = startFrame;
    // The blocks this chunk fills go on together: one wake-up of the queue
    // for a large delivery, not one per block.
    Chain ready;
    while (data.size() - offset >= frameBytes_) {
        if (filling_ != nullptr &&
            (filling_->size == blockBytes ||
             filling_->startFrame + static_cast<std::int64_t>(filling_->size / frameBytes_) != frame))
            ready.append(std::exchange(filling_, nullptr));
        if (filling_ == nullptr) {
            filling_ = acquire();
            if (filling_ == nullptr) {
                handOn(ready);
                const auto lost = static_cast<std::int64_t>((data.size() - offset) / frameBytes_);
                dropped_.fetch_add(lost, std::memory_order_relaxed);
                return lost;
            }
            filling_->size = 0;
            filling_->startFrame = frame;
        }
        const std::size_t size =
            std::min(blockBytes - filling_->size, (data.size() - offset) / frameBytes_ * frameBytes_);
        std::memcpy(filling_->bytes.data() + filling_->size, data.data() + offset, size);
        filling_->size += size;
        offset += size;
        frame += static_cast<std::int64_t>(size / frameBytes_);
    }
    if (filling_ != nullptr && (filling_->size >= bytesPerPost_ || (!postedAny_ && ready.first == nullptr)))
        ready.append(std::exchange(filling_, nullptr));
    handOn(ready);
    return 0;
}

void AudioHandOff::flush()
{
    Chain ready;
    ready.append(std::exchange(filling_, nullptr));
    handOn(ready);
}

void AudioHandOff::Chain::append(Block* block)
{
    if (block == nullptr) return;
    block->next = nullptr;
    if (last != nullptr)
        last->next = block;
    else
        first = block;
    last = block;
}

void AudioHandOff::handOn(Chain& chain)
{
    Block* first = chain.first;
    chain = {};
    // An empty block (the stop's flush before any audio) goes straight back.
    if (first != nullptr && first->next == nullptr && first->size == 0) {
        release(first);
        return;
    }
    if (first == nullptr) return;
    postedAny_ = true;
    for (Block* block = first; block != nullptr; block = block->next)
        block->owner = shared_from_this();
    target_.queue->async([first] {
        for (Block* block = first; block != nullptr;) {
            Block* next = block->next;
            block->owner->deliver(*block);
            block = next;
        }
    });
}

void AudioHandOff::deliver(Block& block)
{
    if (auto output = target_.output.lock()) {
        if (auto stream = target_.stream.lock()) {
            SampleBuffer buffer;
            buffer.dataReady = true;
            buffer.presentationTimeStamp =
                makeTime(block.startFrame, static_cast<std::int32_t>(format_.sampleRate));
            buffer.format = format_;
            buffer.frameCount = static_cast<std::int64_t>(block.size / frameBytes_);
            buffer.data = std::span<const std::byte>(block.bytes.data(), block.size);
            output->streamDidOutputSampleBuffer(*stream, buffer, StreamOutputType::audio);
        }
    }
    release(&block);
}

} // namespace tambrel
