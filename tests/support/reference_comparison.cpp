#include "tests/support/reference_comparison.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace tambrel::testing {
namespace {

// Frames a discontinuity puts in the recording where the signal should be.
std::int64_t heldFrames(const Discontinuity& d)
{
    return d.inserted + d.mismatched;
}

// The longer of the played stretch it lost and the recorded stretch it holds.
std::int64_t extentOf(const Discontinuity& d)
{
    return std::max(d.dropped + d.mismatched, heldFrames(d));
}

bool silentBetween(const Samples& samples, std::int64_t from, std::int64_t frames)
{
    const auto begin = samples.begin() + from * testChannels;
    return std::all_of(begin, begin + frames * testChannels, [](std::int16_t s) { return s == 0; });
}

bool sameBetween(const Samples& a, std::int64_t aFrom, const Samples& b, std::int64_t bFrom,
                 std::int64_t frames)
{
    const auto begin = a.begin() + aFrom * testChannels;
    return std::equal(begin, begin + frames * testChannels, b.begin() + bFrom * testChannels);
}

bool onTheCycleGrid(const Discontinuity& d)
{
    const auto onGrain = [](std::int64_t frames) { return frames % cycleGrainFrames == 0; };
    return onGrain(d.recordedFrame) && onGrain(d.playedFrame) && onGrain(d.dropped) && onGrain(d.inserted) &&
           onGrain(d.mismatched);
}

// Whole graph cycles, lost or held as silence, starting on a cycle: what a
// missed cycle does to any reader, however many it missed.
bool shapedLikeMissedCycles(const Discontinuity& d, const Samples& recorded)
{
    return onTheCycleGrid(d) && silentBetween(recorded, d.recordedFrame, heldFrames(d));
}

// Whole graph cycles where each channel taken alone holds, cycle by cycle,
// silence or one of that channel's cycles of the played stretch, each at most
// once and in order: the ports of one stream missed their cycles apart (seen
// on the harness's PipeWire under stalls: one channel a cycle early or late
// beside the other's silence, in the references too). The recording never
// splits its frames, so channels that disagree come from the server.
bool shapedLikeMissedCyclesPerChannel(const Discontinuity& d, const Samples& recorded,
                                      const SignalIndex& index)
{
    if (!onTheCycleGrid(d)) return false;
    const std::int64_t playedStretch = d.dropped + d.mismatched;
    const auto sample = [&](std::int64_t frame, int c) {
        return recorded[std::size_t(frame * testChannels + c)];
    };
    for (int c = 0; c < testChannels; ++c) {
        std::int64_t next = 0; // the first cycle of the stretch this channel has not held yet
        for (std::int64_t j = 0; j < heldFrames(d); j += cycleGrainFrames) {
            const std::int64_t at = d.recordedFrame + j;
            bool silent = true;
            for (std::int64_t i = 0; i < cycleGrainFrames && silent; ++i)
                silent = sample(at + i, c) == 0;
            if (silent) continue;
            const auto holds = [&](std::int64_t from) {
                if (from + cycleGrainFrames > index.frames()) return false;
                for (std::int64_t i = 0; i < cycleGrainFrames; ++i)
                    if (sample(at + i, c) != index.sampleAt(from + i, c)) return false;
                return true;
            };
            while (next < playedStretch && !holds(d.playedFrame + next))
                next += cycleGrainFrames;
            if (next >= playedStretch) return false;
            next += cycleGrainFrames;
        }
    }
    return true;
}

// The loss at one end of the signal that the reference's own loss there does not explain.
std::int64_t lossBeyond(std::int64_t ours, std::int64_t theirs, std::int64_t cycleFrames)
{
    return std::max<std::int64_t>(0, ours - (theirs > 0 ? theirs + cycleFrames : 0));
}

std::string listed(const std::vector<Discontinuity>& list, const std::vector<bool>* silent = nullptr)
{
    std::ostringstream out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Discontinuity& d = list[i];
        out << "\n  at recorded frame " << d.recordedFrame << " (played " << d.playedFrame << "): dropped "
            << d.dropped << ", inserted " << d.inserted << ", mismatched " << d.mismatched;
        if (silent && heldFrames(d) > 0)
            out << ((*silent)[i] ? ", held as silence" : ", held as other sound");
    }
    return out.str();
}

} // namespace

std::int64_t ReferenceComparison::ownFrames() const
{
    std::int64_t frames = 0;
    for (const auto& d : own)
        frames += d.dropped + d.inserted + d.mismatched;
    return frames;
}

std::int64_t ReferenceComparison::sharedLengthChange() const
{
    std::int64_t change = 0;
    for (const auto& d : shared)
        change += d.inserted - d.dropped;
    return change;
}

std::int64_t ReferenceComparison::referenceChangeInsideOwn() const
{
    std::int64_t change = 0;
    for (const auto& r : reference.discontinuities)
        for (const auto& d : own)
            if (r.playedFrame >= d.playedFrame && r.playedFrame < d.playedFrame + d.dropped + d.mismatched) {
                change += r.inserted - r.dropped;
                break;
            }
    return change;
}

std::string ReferenceComparison::describe() const
{
    std::ostringstream out;
    out << "the recording against the played signal: " << recording.describe()
        << "\nthe reference against the played signal: " << reference.describe();
    if (!madeUp.empty()) out << "\ncycles lost for the recording alone, their time kept:" << listed(madeUp);
    if (!own.empty()) out << "\nfaults the reference does not share:" << listed(own, &heldSilent);
    if (ownLossAtStart > 0)
        out << "\nthe recording lost " << ownLossAtStart << " frames at the signal's start";
    if (ownLossAtEnd > 0) out << "\nthe recording lost " << ownLossAtEnd << " frames at the signal's end";
    return out.str();
}

ReferenceComparison compareWithReference(const SignalIndex& index, const Samples& recorded,
                                         const Samples& reference, std::int64_t cycleFrames)
{
    return compareWithReferences(index, recorded, {reference}, cycleFrames);
}

ReferenceComparison compareWithReferences(const SignalIndex& index, const Samples& recorded,
                                          const std::vector<Samples>& references, std::int64_t cycleFrames)
{
    ReferenceComparison result;
    result.recording = index.align(recorded);
    std::vector<Alignment> theirs;
    for (const Samples& reference : references)
        theirs.push_back(index.align(reference));
    if (!theirs.empty()) result.reference = theirs.front();
    if (!result.recording.found) return result;
    std::vector<std::vector<bool>> used;
    for (const Alignment& a : theirs)
        used.emplace_back(a.discontinuities.size(), false);
    // Whether reference `k`'s discontinuity `i` explains the recording's `d`.
    const auto explains = [&](std::size_t k, std::size_t i, const Discontinuity& d) {
        const Discontinuity& r = theirs[k].discontinuities[i];
        if (std::abs(r.playedFrame - d.playedFrame) > cycleFrames) return false;
        // More missed cycles than the reference's, but not a stretch more.
        if (shapedLikeMissedCyclesPerChannel(d, recorded, index))
            return extentOf(d) <= extentOf(r) + cycleFrames;
        if (extentOf(d) > extentOf(r)) return false;
        // A missed cycle is silence; anything else must be what the reference got.
        return silentBetween(recorded, d.recordedFrame, heldFrames(d)) ||
               (heldFrames(d) == heldFrames(r) &&
                sameBetween(recorded, d.recordedFrame, references[k], r.recordedFrame, heldFrames(d)));
    };
    // Each of the references' faults explains one of the recording's at most:
    // the nearest pairs first, so that a fault of ours next to the server's
    // does not take the server's place.
    struct Candidate {
        std::int64_t distance;
        std::size_t ours, k, i;
    };
    const auto& mine = result.recording.discontinuities;
    std::vector<Candidate> candidates;
    for (std::size_t d = 0; d < mine.size(); ++d)
        for (std::size_t k = 0; k < theirs.size(); ++k)
            for (std::size_t i = 0; i < theirs[k].discontinuities.size(); ++i)
                if (explains(k, i, mine[d]))
                    candidates.push_back(
                        {std::abs(theirs[k].discontinuities[i].playedFrame - mine[d].playedFrame), d, k, i});
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
    std::vector<bool> explained(mine.size(), false);
    // For each explained one: the length the reference's fault changed by.
    std::vector<std::int64_t> explainedChange(mine.size(), 0);
    for (const Candidate& c : candidates)
        if (!explained[c.ours] && !used[c.k][c.i]) {
            explained[c.ours] = true;
            used[c.k][c.i] = true;
            const Discontinuity& r = theirs[c.k].discontinuities[c.i];
            explainedChange[c.ours] = r.inserted - r.dropped;
        }
    // Of the rest, a loss of whole cycles and silence of its length next to
    // it, both on the grid: a cycle the server lost for this reader alone,
    // whose time the recorder kept.
    std::vector<bool> madeUp(mine.size(), false);
    for (std::size_t d = 0; d + 1 < mine.size(); ++d) {
        if (explained[d] || explained[d + 1] || madeUp[d]) continue;
        const Discontinuity& a = mine[d];
        const Discontinuity& b = mine[d + 1];
        const bool lossThenSilence =
            a.dropped > 0 && a.inserted == 0 && b.inserted == a.dropped && b.dropped == 0;
        const bool silenceThenLoss =
            a.inserted > 0 && a.dropped == 0 && b.dropped == a.inserted && b.inserted == 0;
        if ((lossThenSilence || silenceThenLoss) && a.mismatched == 0 && b.mismatched == 0 &&
            extentOf(a) <= cycleFrames && b.playedFrame - a.playedFrame <= cycleFrames + extentOf(a) &&
            shapedLikeMissedCycles(a, recorded) && shapedLikeMissedCycles(b, recorded))
            madeUp[d] = madeUp[d + 1] = true;
    }
    // A cycle lost for the recording alone, its silence made up inside a
    // missed cycle the reference shares next to it: that one is longer than
    // the reference's by just the loss.
    for (std::size_t d = 0; d < mine.size(); ++d) {
        const Discontinuity& a = mine[d];
        if (explained[d] || madeUp[d] || a.dropped == 0 || a.inserted != 0 || a.mismatched != 0 ||
            a.dropped > cycleFrames || !shapedLikeMissedCycles(a, recorded))
            continue;
        for (std::size_t n : {d + 1, d - 1}) {
            if (n >= mine.size() || !explained[n]) continue;
            const Discontinuity& b = mine[n];
            const bool near = std::abs(b.playedFrame - a.playedFrame) <= cycleFrames + a.dropped;
            if (near && shapedLikeMissedCycles(b, recorded) &&
                (b.inserted - b.dropped) - explainedChange[n] == a.dropped) {
                madeUp[d] = true;
                break;
            }
        }
    }
    // A missed cycle split in two for the recording: a loss a reference
    // shares, and next to it whole cycles of silence that reference did not
    // get, the pair changing the length as the reference's fault did within
    // a cycle. Shared: the server's, and its length counts as the server's.
    std::vector<bool> splitShared(mine.size(), false);
    std::vector<bool> lossSplit(mine.size(), false); // each shared loss is one missed cycle
    for (std::size_t d = 0; d < mine.size(); ++d) {
        const Discontinuity& a = mine[d];
        if (explained[d] || madeUp[d] || a.inserted == 0 || a.dropped != 0 || a.mismatched != 0 ||
            a.inserted > cycleFrames || !shapedLikeMissedCycles(a, recorded))
            continue;
        for (std::size_t n : {d + 1, d - 1}) {
            if (n >= mine.size() || !explained[n] || lossSplit[n]) continue;
            const Discontinuity& b = mine[n];
            const bool near = std::abs(b.playedFrame - a.playedFrame) <= cycleFrames + extentOf(b);
            const std::int64_t pairChange = a.inserted + (b.inserted - b.dropped);
            if (b.dropped > 0 && near && std::abs(pairChange - explainedChange[n]) <= cycleFrames) {
                splitShared[d] = lossSplit[n] = true;
                break;
            }
        }
    }
    // Or both at once: whole cycles of silence in place of as many lost, on
    // the grid, the file's length unchanged.
    for (std::size_t d = 0; d < mine.size(); ++d) {
        const Discontinuity& a = mine[d];
        if (!explained[d] && !madeUp[d] && !splitShared[d] && a.dropped == 0 && a.inserted == 0 &&
            a.mismatched <= cycleFrames && shapedLikeMissedCycles(a, recorded))
            madeUp[d] = true;
    }
    for (std::size_t d = 0; d < mine.size(); ++d) {
        if (madeUp[d]) {
            result.madeUp.push_back(mine[d]);
        } else if (explained[d] || splitShared[d]) {
            result.shared.push_back(mine[d]);
        } else {
            result.own.push_back(mine[d]);
            result.heldSilent.push_back(silentBetween(recorded, mine[d].recordedFrame, heldFrames(mine[d])));
        }
    }
    // Between them, the references heard the signal from the earliest start to the latest end.
    std::int64_t theirStart = index.frames();
    std::int64_t theirEnd = 0;
    for (const Alignment& a : theirs)
        if (a.found) {
            theirStart = std::min(theirStart, a.playedStart);
            theirEnd = std::max(theirEnd, a.playedEnd);
        }
    if (theirEnd == 0) {
        theirStart = 0;
        theirEnd = index.frames();
    }
    result.ownLossAtStart = lossBeyond(result.recording.playedStart, theirStart, cycleFrames);
    result.ownLossAtEnd =
        lossBeyond(index.frames() - result.recording.playedEnd, index.frames() - theirEnd, cycleFrames);
    return result;
}

} // namespace tambrel::testing
