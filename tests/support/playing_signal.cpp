/*
 * Plays a seeded signal and answers questions about it from what a recorder on the sink's monitor
 * received. Starting runs in a fixed order: reference, signal, player. After that, queries match
 * the reference's samples against the signal's index. Questions about a played frame go through
 * its place in the reference to a clock time, while heardBy goes from a clock time back to a
 * played frame.
 */
#include "tests/support/playing_signal.h"

#include <algorithm>

namespace tambrel::testing {

using namespace std::chrono_literals;

// The index is built from the member, not from the parameter, which is already moved from;
// samples_ must therefore stay declared before index_.
PlayingSignal::PlayingSignal(Samples samples, std::unique_ptr<RawRecorder> reference)
    : samples_(std::move(samples)),
      index_(std::make_unique<SignalIndex>(samples_)),
      reference_(std::move(reference))
{
}

Result<std::unique_ptr<PlayingSignal>> PlayingSignal::start(const SoundServer& server, std::uint64_t seed,
                                                            std::chrono::milliseconds length,
                                                            const std::string& sink, int referenceLatencyMs,
                                                            int playerLatencyMs)
{
    const std::string monitor = (sink.empty() ? server.defaultSinkName() : sink) + ".monitor";
    auto reference = RawRecorder::start(server, monitor, referenceLatencyMs);
    if (!reference) return reference.error();
    // The reference must be running before the signal starts.
    if (!(*reference)->waitForFrames(testRate / 50, 10s))
        return Error{"tambrel.testing", 3,
                     "the reference recorder heard nothing: " + (*reference)->process().stderrText()};
    // Multiplying before dividing keeps lengths under a second from rounding to zero: at 48 kHz,
    // 500 ms gives 24000 frames.
    auto playing = std::make_unique<PlayingSignal>(makeTestSignal(seed, length.count() * testRate / 1000),
                                                   std::move(*reference));
    auto player = Player::start(server, playing->samples(), sink, playerLatencyMs);
    if (!player) return player.error();
    playing->setPlayer(std::move(*player));
    return playing;
}

bool PlayingSignal::waitForHeard(Clock::time_point since, std::chrono::milliseconds amount,
                                 std::chrono::milliseconds timeout)
{
    // The target is a total, so audio that arrived between `since` and this call counts. With
    // 48000 frames by `since` and 500 ms asked for at 48 kHz, the wait ends at 72000 however late
    // it began.
    const auto frames = reference_->framesBy(since) + amount.count() * testRate / 1000;
    return reference_->waitForFrames(frames, timeout);
}

std::string PlayingSignal::describeReference() const
{
    ChildProcess& process = reference_->process();
    std::string text =
        "the reference has heard " + std::to_string(reference_->samples().size() / testChannels) + " frames";
    if (auto exit = process.exitInfo()) text += "; it ended: " + exit->describe();
    if (const std::string err = process.stderrText(); !err.empty()) text += "; its stderr: " + err;
    return text;
}

std::optional<std::int64_t> PlayingSignal::heardBy(Clock::time_point moment)
{
    // Looked up near the moment itself, so that a hiccup of the reference
    // earlier on does not matter.
    const Samples heard = reference_->samples();
    const std::int64_t frames = reference_->framesBy(moment);
    // Steps back 32 frames at a time, for up to a second of audio, to the latest place that
    // matches the signal, then adds the distance stepped back. With 10000 frames received, a match
    // at 9936 for played frame 4000 gives 4064. The cap holds the answer at the signal's end when
    // what followed was no longer signal.
    for (std::int64_t at = frames - 64; at >= 0 && at > frames - testRate; at -= 32)
        if (auto position = index_->positionOf(heard, at))
            return std::min(index_->frames(), *position + (frames - at));
    // Before the signal reached the reference, nothing of it was heard.
    const Alignment a = index_->align(heard);
    // A moment after the start with no match within that second gets no answer rather than an
    // estimate.
    if (a.found && frames <= a.recordedStart) return a.playedStart;
    return std::nullopt;
}

std::optional<std::int64_t> PlayingSignal::referenceFrameOf(std::int64_t playedFrame) const
{
    const Samples heard = reference_->samples();
    const Alignment a = index_->align(heard);
    // The played end is exclusive, and a frame outside what the reference holds has no place in
    // it.
    if (!a.found || playedFrame < a.playedStart || playedFrame >= a.playedEnd) return std::nullopt;
    // Lines the frame up from the nearest stretch of the reference before it.
    std::int64_t recordedAt = playedFrame - a.playedStart + a.recordedStart;
    // Inserted frames push later audio back in the recording and dropped ones pull it forward. If
    // the signal starts at recorded frame 960, played frame 5000 lies at 5960, or at 5480 after an
    // earlier drop of 480.
    for (const auto& d : a.discontinuities)
        if (d.playedFrame <= playedFrame) recordedAt += d.inserted - d.dropped;
    return recordedAt;
}

std::optional<Clock::time_point> PlayingSignal::heardAt(std::int64_t playedFrame)
{
    const auto recordedAt = referenceFrameOf(playedFrame);
    if (!recordedAt) return std::nullopt;
    // The time the frame reached the reference, whereas capturedAt asks for the time it was
    // captured.
    return reference_->arrivalOf(*recordedAt);
}

std::optional<Clock::time_point> PlayingSignal::capturedAt(std::int64_t playedFrame)
{
    const auto recordedAt = referenceFrameOf(playedFrame);
    if (!recordedAt) return std::nullopt;
    return reference_->capturedAt(*recordedAt);
}

std::optional<PlayingSignal::Landmark> PlayingSignal::landmarkIn(const Samples& recorded,
                                                                 const Alignment& found)
{
    if (!found.found) return std::nullopt;
    // Moves on 10 ms at a time past places where the recording does not match the signal or the
    // reference cannot date the frame, so both halves of a landmark concern the same played frame.
    for (std::int64_t at = found.recordedStart + testRate / 20; at < found.recordedEnd;
         at += testRate / 100) {
        const auto played = index_->positionOf(recorded, at);
        if (!played) continue;
        if (auto captured = capturedAt(*played)) return Landmark{at, *captured};
    }
    return std::nullopt;
}

ReferenceComparison PlayingSignal::judge(const Samples& recorded) const
{
    // Let the reference catch up first, for instance with waitForHeard: a tail it has not yet
    // received counts as its own loss at the end, and excuses as much loss in the recording.
    return compareWithReference(*index_, recorded, reference_->samples());
}

} // namespace tambrel::testing
