// Presentation times for captured audio: frames counted from an anchor on the
// monotonic clock, so stamps stay sample-accurate however long we record, and
// continuous audio stays continuous whatever the device clock or the server's
// latency does.
//
// Time moves on over audio the server did not deliver, and only over that:
// holes in the stream, and what the server threw away when its buffer for us
// overflowed. That is decided from the server's own accounting (its read and
// write indices, its reported latency, the buffer's capacity), never from
// when buffers arrive: a larger graph quantum, a move to an output with more
// buffering or a burst from an output that renders ahead all delay arrivals
// without losing a frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tambrel {

class FrameClock {
public:
    // What the server reported about the stream at one moment, in frames.
    struct Report {
        std::int64_t nowNanoseconds = 0; // monotonic, when the report arrived
        std::int64_t readIndex = 0;      // frames the server has handed over, less those queued here unread
        std::int64_t queuedHere = 0;     // frames received from the server but not yet read from the stream
        std::int64_t writeIndex = 0;     // frames the server has put into our buffer
        // Captured but not yet read by us: what the server holds for us, plus
        // the source's latency, less the monitored sink's (negative on a
        // monitor of a sink that renders ahead).
        std::int64_t latency = 0;
        std::int64_t capacity = 0; // the most our buffer on the server holds (0: unknown)
        // How far the monitored sink has rendered ahead of what it plays (its
        // part of `latency`, with the sign reversed): audio its monitor has
        // already passed on. Zero on pipewire-pulse, which never reports it.
        std::int64_t renderedAhead = 0;
    };

    struct Tuning {
        // A discrepancy below this is reporting noise, not loss.
        std::int64_t lossThresholdNanoseconds = 5'000'000;
        // Across a move, less than this is the servers re-timing the stream
        // (pipewire-pulse: about 10 ms), not audio passed on before we came;
        // so is any rise where the new monitor's sink has not rendered this
        // far ahead.
        std::int64_t moveThresholdNanoseconds = 50'000'000;
        // A buffer this close to its capacity has overflowed.
        std::int64_t overflowSlackPercent = 10;
    };

    explicit FrameClock(std::int32_t sampleRate) : FrameClock(sampleRate, Tuning{}) {}
    FrameClock(std::int32_t sampleRate, Tuning tuning);

    // A chunk of `frames` arrived at `nowNanoseconds` (monotonic). Returns the
    // time of its first frame in frames of the monotonic clock (timescale =
    // sample rate). The first chunk anchors the count: it ends where the
    // audio already received behind it (`framesQueuedBehind`, read after it)
    // begins, so that audio ends now. A stream first read late, with several
    // fragments waiting, is otherwise placed late by all of them.
    std::int64_t stamp(std::int64_t nowNanoseconds, std::int64_t frames, std::int64_t framesQueuedBehind = 0);
    // Frames the server marked as missing (a hole in the stream): time moves on.
    void skip(std::int64_t frames);
    // A timing report, taken when every frame the server handed over before it
    // has been counted (stamped or skipped).
    void report(const Report& report);
    // The stream now reads from another device: its indices may start afresh,
    // and the next report tells what the move skipped.
    void rebase()
    {
        haveOffset_ = false;
        awaitingSkip_ = false;
        skipAt_ = -1;
        moved_ = haveResidual_;
        surplus_ = 0;
        receivedAtMove_ = received_;
    }
    // The device stood still and runs again (PulseAudio suspended it): the
    // next report tells how long, and that time is silence of its length
    // before the audio that follows. Nothing played meanwhile, but a file
    // that leaves the time out runs ahead of the wall clock from here on.
    void resumed() { resumed_ = haveResidual_; }
    // The last report showed more queued than the buffer holds: the server is
    // about to skip the excess. Read nothing more until the next report says
    // how much, so the gap lands where it belongs.
    bool awaitingSkip() const { return awaitingSkip_; }

    // PulseAudio hands a monitor's block over in one piece, and a report
    // can catch it in flight: measure a move from the lower of the last two
    // residuals. Not on pipewire-pulse, whose residual moves as it re-times
    // its graph just before a switch to an output of another format.
    void measureMovesPastBlocksInFlight(bool on) { blocksInFlight_ = on; }

    // PulseAudio again: when the player leaves the output we record, its
    // monitor hands us the rest of the block it had rendered ahead at once,
    // audio for time that has not passed yet, so the first report after our
    // move shows the count running ahead of the wall clock. Where nothing
    // was counted between the move and that report, and the new device is
    // a monitor too, the excess is a surplus that the stream may take back
    // out of silence it has not handed on.
    void measureSurplusAfterMoves(bool on) { surplusAfterMoves_ = on; }
    // Frames counted ahead of the wall clock across the last move, not yet
    // taken back.
    std::int64_t surplus() const { return surplus_; }
    // Up to `frames` of the surplus leave the count (the stream dropped that
    // much silence), so the audio after it starts that much earlier. Returns
    // the frames taken back.
    std::int64_t takeBack(std::int64_t frames);
    // Sound followed: what is left of the surplus stays in the file.
    void forgetSurplus() { surplus_ = 0; }
    // In received frames: where the old device's last block ends (all the
    // server held for us at the move's report). Sound from there on within
    // the surplus is the new device playing again what the old one had
    // rendered ahead and never played.
    std::int64_t surplusRepeatsFrom() const { return repeatsFrom_; }
    // Frames the server handed over so far (audio and holes), and since the
    // last move (all of them before the first).
    std::int64_t received() const { return received_; }
    std::int64_t receivedSinceMove() const { return received_ - receivedAtMove_; }

    bool anchored() const { return anchored_; }
    // Frames counted since the anchor, including skipped and lost ones.
    std::int64_t position() const { return position_; }
    // Where the next chunk would start if nothing more is lost: the stamp
    // after the last, moved on by every loss placed since.
    std::int64_t nextFrame() const { return anchorFrames_ + position_; }
    // Frames added for audio the server threw away.
    std::int64_t framesDetectedLost() const { return detectedLost_; }
    std::int32_t sampleRate() const { return rate_; }

private:
    std::int64_t framesAt(std::int64_t nanoseconds) const;
    void lose(std::int64_t frames);
    void applyPendingUpTo(std::int64_t received);
    void loseAt(std::int64_t receivedFrame, std::int64_t frames);
    void settleResidual(std::int64_t residual);
    // The first report after a move or a resume: the residual's rise since
    // the lowest recent one is audio lost at `at` (in received frames), where
    // the break is `believed` to lose audio and the rise reaches `smallestLoss`.
    void settleAcrossBreak(std::int64_t residual, std::int64_t smallestLoss, bool believed, std::int64_t at);
    std::int64_t lowestRecentResidual() const;

    const std::int32_t rate_;
    const Tuning tuning_;
    bool anchored_ = false;
    std::int64_t anchorFrames_ = 0; // monotonic time of frame 0, in frames
    std::int64_t position_ = 0;     // frames counted, lost ones included
    std::int64_t received_ = 0;     // frames the server handed over (audio and holes)
    std::int64_t detectedLost_ = 0;

    // The server's read index minus what we received: it grows only when the
    // server skips audio it had for us.
    bool haveOffset_ = false;
    std::int64_t readOffset_ = 0;
    // Wall clock minus the counted audio and what the server still holds: steady
    // while nothing is lost, whatever the latency.
    bool haveResidual_ = false;
    std::int64_t residual_ = 0;
    // The last two residuals. A report taken while the monitor has a block in
    // flight to us (rendered, not yet in our buffer nor counted) reads high by
    // that block, up to 40 ms on a desktop PulseAudio output, one report at a
    // time; the lower of the two is the one to measure a move from. Reaching
    // further back would take in the server's own re-timing (pipewire-pulse
    // after a switch to an output of another format) as loss.
    static constexpr std::size_t recentResiduals = 2;
    std::array<std::int64_t, recentResiduals> recent_{};
    std::size_t recentCount_ = 0;
    std::size_t recentNext_ = 0;
    bool blocksInFlight_ = false;
    bool surplusAfterMoves_ = false;
    std::int64_t surplus_ = 0;        // frames counted ahead of the wall clock across the last move
    std::int64_t receivedAtMove_ = 0; // received_ at the last move
    std::int64_t repeatsFrom_ = 0;    // see surplusRepeatsFrom()
    bool awaitingSkip_ = false;
    bool moved_ = false;       // the next report is the first on a new device
    bool resumed_ = false;     // the next report is the first since the device ran again
    std::int64_t skipAt_ = -1; // in received frames: all the server had sent when it overflowed
    // A loss that lies ahead, after the audio the full buffer still holds.
    std::int64_t pendingAt_ = -1; // in received frames
    std::int64_t pendingFrames_ = 0;
};

} // namespace tambrel
