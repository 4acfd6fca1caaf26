// A recording held against a reference recorder that heard the same output in
// the same run. A private server without realtime scheduling misses graph
// cycles, and every reader then gets the same cycle as silence, dropped or
// in place of the signal; a fault that the reference shares is the server's,
// and one the reference does not have is the recorder's.
#pragma once

#include "tests/support/test_signal.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tambrel::testing {

// The largest graph cycle the harness's servers run at with the tests'
// players: a fault of the reference's explains one of the recording's
// within this many frames of the same played position.
inline constexpr std::int64_t largestCycleFrames = 1024;
// Every graph cycle the harness's PipeWire runs (its quanta, 256 to 4096) is
// a whole number of these frames, and a reader's stream starts on a cycle.
inline constexpr std::int64_t cycleGrainFrames = 256;

struct ReferenceComparison {
    Alignment recording; // the recording against the played signal
    Alignment reference; // the (first) reference against the played signal
    // The recording's discontinuities the reference shares, and those it has alone.
    std::vector<Discontinuity> shared;
    // Faults no reference shares: whole cycles lost and as much silence next
    // to them (or the silence first, or in their place), on the server's
    // cycle grid. The graph lost a cycle for the recording's stream alone,
    // and the recorder kept the timeline: the server's, and no change to the
    // file's length.
    std::vector<Discontinuity> madeUp;
    std::vector<Discontinuity> own;
    std::vector<bool> heldSilent; // for each of `own`: what the recording holds in its place is silence
    // Played frames missing at the signal's start, or at its end, beyond what
    // the reference misses there: they count where the recording should hold
    // the whole signal.
    std::int64_t ownLossAtStart = 0;
    std::int64_t ownLossAtEnd = 0;

    // The played signal from where the recording found it to where it left
    // it, but for the server's own faults: nothing stray, nothing lost, added
    // or garbled that the reference did not also get.
    bool exactButForTheServer() const { return recording.found && recording.strayFrames == 0 && own.empty(); }
    // Frames dropped, added or garbled in the recording's own faults.
    std::int64_t ownFrames() const;
    // Net frames the server's shared faults added to the recording (negative: removed).
    std::int64_t sharedLengthChange() const;
    // Net frames the (first) reference's own faults added within the played
    // stretches the recording's own faults replaced: a player that ran late
    // while the recording was held silent (a full disk) added that time to
    // the reference, and the silence of its length to the recording.
    std::int64_t referenceChangeInsideOwn() const;
    std::string describe() const;
};

// A discontinuity of the recording is the server's when the reference has one
// within `cycleFrames` of the same played position, and either it is no
// larger than the reference's and what the recording holds in its place is
// silence or what the reference holds in its own, or it has the shape of
// missed graph cycles: whole cycles lost or held, each channel holding, cycle
// by cycle, silence or its own cycles of the played stretch, once and in
// order, starting on a cycle in both the played signal and the recording (a
// loaded graph may miss more cycles for one reader than for another, up to
// `cycleFrames` more, and reach one channel's port a cycle before the other's).
// Whole cycles of silence added next to a loss a reference shares, the pair
// changing the length as the reference's fault did within `cycleFrames`, are
// that missed cycle split in two: the server's too.
ReferenceComparison compareWithReference(const SignalIndex& index, const Samples& recorded,
                                         const Samples& reference,
                                         std::int64_t cycleFrames = largestCycleFrames);
// The same with several references, one on each output the signal played
// into (a player that moved): a fault any of them shares is the server's.
ReferenceComparison compareWithReferences(const SignalIndex& index, const Samples& recorded,
                                          const std::vector<Samples>& references,
                                          std::int64_t cycleFrames = largestCycleFrames);

} // namespace tambrel::testing
