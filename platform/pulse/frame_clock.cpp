#include "platform/pulse/frame_clock.h"

#include <algorithm>

namespace tambrel {

namespace {
constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;
}

FrameClock::FrameClock(std::int32_t sampleRate, Tuning tuning) : rate_(sampleRate), tuning_(tuning) {}

std::int64_t FrameClock::framesAt(std::int64_t nanoseconds) const
{
    __extension__ using Wide = __int128;
    return static_cast<std::int64_t>(static_cast<Wide>(nanoseconds) * rate_ / nanosecondsPerSecond);
}

void FrameClock::lose(std::int64_t frames)
{
    position_ += frames;
    detectedLost_ += frames;
}

void FrameClock::applyPendingUpTo(std::int64_t received)
{
    if (pendingAt_ < 0 || received < pendingAt_) return;
    lose(pendingFrames_);
    pendingAt_ = -1;
    pendingFrames_ = 0;
}

void FrameClock::loseAt(std::int64_t receivedFrame, std::int64_t frames)
{
    if (receivedFrame <= received_) {
        applyPendingUpTo(received_);
        lose(frames);
        return;
    }
    if (pendingAt_ < 0) pendingAt_ = receivedFrame;
    pendingFrames_ += frames;
}

void FrameClock::settleResidual(std::int64_t residual)
{
    residual_ = residual;
    recent_[recentNext_] = residual;
    recentNext_ = (recentNext_ + 1) % recent_.size();
    recentCount_ = std::min(recentCount_ + 1, recent_.size());
}

void FrameClock::settleAcrossBreak(std::int64_t residual, std::int64_t smallestLoss, bool believed,
                                   std::int64_t at)
{
    const std::int64_t rise = residual - lowestRecentResidual();
    // What came before the break says nothing of the residual after it.
    recentCount_ = 0;
    recentNext_ = 0;
    if (believed && rise >= smallestLoss && !awaitingSkip_) {
        loseAt(at, rise);
        settleResidual(residual - rise);
        return;
    }
    settleResidual(residual);
}

std::int64_t FrameClock::lowestRecentResidual() const
{
    if (!blocksInFlight_ || recentCount_ == 0) return residual_;
    return *std::min_element(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(recentCount_));
}

std::int64_t FrameClock::stamp(std::int64_t nowNanoseconds, std::int64_t frames,
                               std::int64_t framesQueuedBehind)
{
    if (!anchored_) {
        anchored_ = true;
        anchorFrames_ = framesAt(nowNanoseconds) - frames - framesQueuedBehind;
    }
    applyPendingUpTo(received_);
    const std::int64_t start = anchorFrames_ + position_;
    position_ += frames;
    received_ += frames;
    return start;
}

void FrameClock::skip(std::int64_t frames)
{
    applyPendingUpTo(received_);
    position_ += frames;
    received_ += frames;
}

std::int64_t FrameClock::takeBack(std::int64_t frames)
{
    const std::int64_t taken = std::clamp<std::int64_t>(frames, 0, surplus_);
    surplus_ -= taken;
    position_ -= taken;
    // The residual rises as the count falls: nothing was lost.
    residual_ += taken;
    for (std::size_t i = 0; i < recentCount_; ++i)
        recent_[i] += taken;
    return taken;
}

void FrameClock::report(const Report& report)
{
    if (!anchored_) return;
    const std::int64_t threshold = framesAt(tuning_.lossThresholdNanoseconds);

    // The read index runs ahead of what reached us only where the server
    // skipped audio it held for us (pipewire-pulse, on an overflow). The gap
    // follows whatever the server had sent before it overflowed.
    const std::int64_t offset = report.readIndex - received_;
    if (!haveOffset_) {
        haveOffset_ = true;
        readOffset_ = offset;
    } else if (offset - readOffset_ >= threshold) {
        const std::int64_t skipped = offset - readOffset_;
        readOffset_ = offset;
        loseAt(skipAt_ >= 0 ? skipAt_ : received_, skipped);
    } else if (offset < readOffset_) {
        readOffset_ = offset;
    }

    // What the server itself still holds for us, against what it can hold.
    const std::int64_t onServer = report.writeIndex - report.readIndex - report.queuedHere;
    const bool full =
        report.capacity > 0 && onServer * 100 >= report.capacity * (100 - tuning_.overflowSlackPercent);
    awaitingSkip_ = report.capacity > 0 && onServer - report.capacity >= threshold;
    if (!awaitingSkip_)
        skipAt_ = -1;
    else if (skipAt_ < 0)
        skipAt_ = report.readIndex + report.queuedHere - readOffset_;

    // Wall clock less the audio counted and the audio the server still holds
    // for us. Latency changes move both terms alike, so it stays put; it moves
    // with the device clock's drift and when the server itself re-times its
    // graph (a quantum change), and neither is loss. It rises by what was
    // lost only where the buffer overflowed and the server stopped taking
    // audio in (PulseAudio), across a move, and by the time a suspended
    // device stood still: the places it is believed.
    const std::int64_t residual =
        framesAt(report.nowNanoseconds) - anchorFrames_ - (position_ + pendingFrames_ + report.latency);
    if (!haveResidual_) {
        haveResidual_ = true;
        settleResidual(residual);
        return;
    }
    if (moved_) {
        // A move: the new device's monitor may already have passed on what it
        // rendered ahead before we got there (PulseAudio, an output that a
        // player reached first), and it delivers nothing until that has
        // played. The report says how long: silence of that length, here.
        // Measured from the lowest recent residual: the last report before
        // the move may have read high by a block in flight.
        // Only where the new monitor's sink says it has rendered ahead: a
        // rise without that is time in which the graph was re-linked and
        // nothing played (pipewire-pulse, an unload: 20-40 ms, more on a busy
        // machine, while every reader moved with us heard through), not audio
        // we missed.
        moved_ = false;
        const std::int64_t moveThreshold = framesAt(tuning_.moveThresholdNanoseconds);
        // A fall instead: the old device's block, handed over at once, was
        // counted as if it had played. Only where nothing came since the
        // move, so that the report saw all of it and no sound lies after it,
        // and only onto a monitor of a sink that renders: a fall onto any
        // other source is that source's own latency.
        if (surplusAfterMoves_ && received_ == receivedAtMove_ && report.renderedAhead > 0) {
            const std::int64_t fall = lowestRecentResidual() - residual;
            if (fall >= moveThreshold) {
                surplus_ = fall;
                repeatsFrom_ = received_ + std::max<std::int64_t>(report.writeIndex - report.readIndex, 0);
            }
        }
        // After what the server still held for us when it answered: the old
        // device's last block, handed over after the move.
        settleAcrossBreak(residual, moveThreshold, report.renderedAhead >= moveThreshold,
                          received_ + std::max<std::int64_t>(report.writeIndex - report.readIndex, 0));
        return;
    }
    if (resumed_) {
        // What the device stood still for: the wall clock moved on and no
        // audio came. Placed before anything received after the answer.
        resumed_ = false;
        settleAcrossBreak(residual, threshold, true, received_);
        return;
    }
    if (full && !awaitingSkip_) {
        const std::int64_t rise = residual - residual_;
        if (rise >= threshold) {
            // The buffer holds the oldest audio; the gap follows it.
            loseAt(report.writeIndex - readOffset_, rise);
            settleResidual(residual - rise);
            return;
        }
    }
    if (!awaitingSkip_) settleResidual(residual);
}

} // namespace tambrel
