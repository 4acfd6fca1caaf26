#include "platform/pulse/silence_hold.h"

#include "platform/pulse/digital_silence.h"

#include <algorithm>

namespace tambrel {

namespace {
constexpr std::int64_t shortestMicroseconds = 10'000;
constexpr std::int64_t longestMicroseconds = 400'000;

std::int64_t framesOf(std::int32_t rate, std::int64_t microseconds)
{
    return rate * microseconds / 1'000'000;
}
} // namespace

SilenceHold::SilenceHold(FrameClock& clock, std::int32_t sampleRate, std::size_t frameBytes)
    : clock_(clock),
      frameBytes_(frameBytes),
      shortest_(framesOf(sampleRate, shortestMicroseconds)),
      longest_(framesOf(sampleRate, longestMicroseconds)),
      silence_(static_cast<std::size_t>(longest_) * frameBytes, std::byte{0})
{
}

void SilenceHold::handOn(std::span<const std::byte> chunk, std::int64_t start, bool mayKeepSurplus)
{
    if (!handOff_) return;
    const auto frames = static_cast<std::int64_t>(chunk.size() / frameBytes_);
    // A loss or a hole since what is held: it goes on first, as it was.
    if (held_ > 0 && start != end_ + held_) release();
    // Nothing is held before the first audio has gone on: the file starts with it.
    const std::int64_t silent = enabled_ && end_ >= 0 ? silentFramesAtEnd(chunk, frameBytes_) : 0;
    if (held_ > 0 && silent == frames) {
        held_ += frames;
        settle();
        return;
    }
    const bool heldBefore = held_ > 0;
    const std::int64_t sound = silent >= shortest_ ? frames - silent : frames;
    release();
    // The old device's block held less silence than it ran ahead: the rest
    // of it was sound, rendered ahead and never played there, which the
    // server plays again on the new device after moving the player. Its
    // first frames here, after that block, are that sound a second time.
    const bool afterOldBlock = tookBack_ || clock_.received() - frames >= clock_.surplusRepeatsFrom();
    const std::int64_t again = sound > 0 && afterOldBlock && mayKeepSurplus ? clock_.takeBack(sound) : 0;
    if (sound > again) {
        (void)handOff_->post(chunk.subspan(static_cast<std::size_t>(again) * frameBytes_,
                                           static_cast<std::size_t>(sound - again) * frameBytes_),
                             start);
        end_ = start + sound - again;
    }
    held_ = frames - sound;
    // Sound after silence the surplus could have left, or too long after the
    // move to be the old device's: what is left of it stays.
    if (sound > 0 && (heldBefore || !mayKeepSurplus)) clock_.forgetSurplus();
    settle();
}

void SilenceHold::settle()
{
    if (clock_.surplus() == 0) tookBack_ = false;
    if (held_ == 0) return;
    const std::int64_t taken = clock_.takeBack(held_);
    held_ -= taken;
    if (taken > 0) tookBack_ = true;
    if (held_ > longest_) {
        const std::int64_t oldest = held_ - longest_;
        held_ = longest_;
        postSilence(oldest);
    }
}

void SilenceHold::release()
{
    const std::int64_t held = held_;
    held_ = 0;
    postSilence(held);
}

void SilenceHold::postSilence(std::int64_t frames)
{
    const auto piece = static_cast<std::int64_t>(silence_.size() / frameBytes_);
    while (frames > 0 && handOff_) {
        const std::int64_t now = std::min(frames, piece);
        (void)handOff_->post(std::span(silence_).first(static_cast<std::size_t>(now) * frameBytes_), end_);
        end_ += now;
        frames -= now;
    }
}

void SilenceHold::fillTo(std::int64_t frame)
{
    release();
    if (!handOff_ || frame <= end_) return;
    (void)handOff_->post(std::span(silence_).first(frameBytes_), frame - 1);
    end_ = frame;
}

} // namespace tambrel
