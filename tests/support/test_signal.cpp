/*
 * Generates seeded noise and lines a recording up with it. Both sides are packed into one 32-bit
 * word per stereo frame, so comparing frames is a single integer comparison. SignalIndex hashes
 * short windows of the played signal at regular positions; align then alternates between searching
 * for the next confirmed window and following equal frames until they differ. What lies between
 * two such runs becomes a discontinuity, and Alignment converts positions by adding up those that
 * come before.
 */
#include "tests/support/test_signal.h"

#include <algorithm>
#include <sstream>

namespace tambrel::testing {
namespace {

// Every index_ key covers keyFrames frames starting at a multiple of
// keyStride; a candidate is confirmed over verifyFrames frames.
constexpr std::int64_t keyFrames = 4;
// A matching run of 47 frames (32 + 16 - 1) is long enough to contain a grid position and the full
// check after it; a shorter run may be missed.
constexpr std::int64_t keyStride = 32;
constexpr std::int64_t verifyFrames = 16;

std::uint64_t splitmix(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Left goes in the low half and right in the high half. The casts through uint16_t stop a negative
// left sample from spreading its sign into the right: (-1, 2) becomes 0x0002FFFF.
std::vector<std::uint32_t> framesAsWords(const Samples& samples)
{
    std::vector<std::uint32_t> words(samples.size() / 2);
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>(samples[2 * i]) |
                   (static_cast<std::uint32_t>(static_cast<std::uint16_t>(samples[2 * i + 1])) << 16);
    return words;
}

// Reads keyFrames words from `at` with no bounds check, so callers test the range first. Equal
// keys only suggest a match; matchesAt compares the frames themselves.
std::uint64_t keyAt(const std::vector<std::uint32_t>& frames, std::int64_t at)
{
    std::uint64_t key = 1469598103934665603ull;
    for (std::int64_t i = 0; i < keyFrames; ++i) {
        key ^= frames[static_cast<std::size_t>(at + i)];
        key *= 1099511628211ull;
    }
    return key;
}

} // namespace

Samples makeTestSignal(std::uint64_t seed, std::int64_t frames, std::int16_t amplitude)
{
    Samples samples(static_cast<std::size_t>(frames) * testChannels);
    std::uint64_t state = seed;
    // With amplitude 12000 the span is 24001, so the remainder 0..24000 shifts to -12000..12000,
    // both ends included.
    const auto span = static_cast<std::uint64_t>(2 * amplitude + 1);
    for (auto& sample : samples) {
        auto value = static_cast<std::int64_t>(splitmix(state) % span) - amplitude;
        // Silence is what the writer fills gaps with; the signal never holds it.
        if (value == 0) value = 1;
        sample = static_cast<std::int16_t>(value);
    }
    return samples;
}

std::string Alignment::describe() const
{
    std::ostringstream out;
    if (!found) return "signal not found in the recording";
    out << "signal frames " << playedStart << ".." << playedEnd << " at recorded " << recordedStart << ".."
        << recordedEnd << ": matched " << matchedFrames << ", mismatched " << mismatchedFrames << ", dropped "
        << droppedFrames << ", inserted " << insertedFrames << ", stray " << strayFrames;
    if (halfLinkedFrames > 0) out << ", one channel only before the start " << halfLinkedFrames;
    for (const auto& d : discontinuities)
        out << "\n  at recorded frame " << d.recordedFrame << " (played " << d.playedFrame << "): dropped "
            << d.dropped << ", inserted " << d.inserted << ", mismatched " << d.mismatched;
    return out.str();
}

std::optional<std::int64_t> Alignment::recordedFrameOf(std::int64_t played) const
{
    if (!found || played < playedStart || played > playedEnd) return std::nullopt;
    std::int64_t offset = recordedStart - playedStart;
    for (const auto& d : discontinuities) {
        if (played < d.playedFrame) break;
        offset += d.inserted - d.dropped;
    }
    return played + offset;
}

std::optional<std::int64_t> Alignment::playedFrameOf(std::int64_t recorded) const
{
    // The discontinuities are in recorded order, as align appends them. With recorded 100 holding
    // played 0 and 10 frames dropped at recorded 150, the offset falls from 100 to 90, so recorded
    // 155 gives played 65.
    if (!found || recorded < recordedStart) return std::nullopt;
    std::int64_t offset = recordedStart - playedStart;
    for (const auto& d : discontinuities) {
        if (recorded < d.recordedFrame) break;
        offset += d.inserted - d.dropped;
    }
    return recorded - offset;
}

SignalIndex::SignalIndex(const Samples& played) : played_(framesAsWords(played))
{
    const auto n = static_cast<std::int64_t>(played_.size());
    index_.reserve(static_cast<std::size_t>(n / keyStride + 1));
    // The bound leaves out a last window that would run past the end. If a key repeats, emplace
    // keeps the earliest position.
    for (std::int64_t p = 0; p + keyFrames <= n; p += keyStride)
        index_.emplace(keyAt(played_, p), p);
}

std::int16_t SignalIndex::sampleAt(std::int64_t frame, int channel) const
{
    // The frame must lie in 0..frames() - 1, as nothing checks it here.
    const std::uint32_t word = played_[static_cast<std::size_t>(frame)];
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(channel == 0 ? word : word >> 16));
}

bool SignalIndex::matchesAt(const std::vector<std::uint32_t>& recorded, std::int64_t r, std::int64_t p) const
{
    const auto rn = static_cast<std::int64_t>(recorded.size());
    const auto pn = static_cast<std::int64_t>(played_.size());
    // Near the end of either side fewer frames are left to compare: with 6 remaining, 6 must
    // match, and with fewer than keyFrames the candidate is refused.
    const std::int64_t length = std::min({verifyFrames, rn - r, pn - p});
    if (length < keyFrames) return false;
    return std::equal(recorded.begin() + r, recorded.begin() + r + length, played_.begin() + p);
}

std::optional<SignalIndex::Sync> SignalIndex::nextSync(const std::vector<std::uint32_t>& recorded,
                                                       std::int64_t from) const
{
    const auto rn = static_cast<std::int64_t>(recorded.size());
    for (std::int64_t r = from; r + keyFrames <= rn; ++r) {
        // The generated signal has no silent frame, so no window of it can start here, and long
        // gaps are crossed without hashing.
        if (recorded[static_cast<std::size_t>(r)] == 0) continue;
        auto hit = index_.find(keyAt(recorded, r));
        if (hit == index_.end() || !matchesAt(recorded, r, hit->second)) continue;
        // A rejoin at played frame 40 is first hit at grid position 64, and the walk back recovers
        // the 24 frames between. It stops at `from`, so frames align has already matched are not
        // counted twice.
        Sync sync{r, hit->second};
        // The key grid may have put the hit a few frames after the true rejoin.
        while (sync.recorded > from && sync.played > 0 &&
               recorded[static_cast<std::size_t>(sync.recorded - 1)] ==
                   played_[static_cast<std::size_t>(sync.played - 1)]) {
            --sync.recorded;
            --sync.played;
        }
        return sync;
    }
    return std::nullopt;
}

std::int64_t SignalIndex::halfLinkedLead(const std::vector<std::uint32_t>& recorded, Sync start) const
{
    // Walk back from the first whole match while one channel (the same one
    // throughout) holds the played frame's and the other is silence; the
    // signal never holds silence, so neither can pass for the other.
    std::int64_t lead = 0;
    // Zero until the first one-sided frame decides which channel was kept; a later frame with the
    // other channel ends the walk.
    std::uint32_t keptMask = 0;
    while (lead < start.recorded && lead < start.played) {
        const std::uint32_t got = recorded[static_cast<std::size_t>(start.recorded - lead - 1)];
        const std::uint32_t want = played_[static_cast<std::size_t>(start.played - lead - 1)];
        std::uint32_t mask = 0;
        if (got == (want & 0x0000FFFFu))
            mask = 0x0000FFFFu;
        else if (got == (want & 0xFFFF0000u))
            mask = 0xFFFF0000u;
        if (mask == 0 || (keptMask != 0 && mask != keptMask)) break;
        keptMask = mask;
        ++lead;
    }
    // The limit is all or nothing: a lead of 1025 frames gives 0, not 1024, and align then counts
    // those frames as stray.
    return lead <= halfLinkedLimitFrames ? lead : 0;
}

std::optional<std::int64_t> SignalIndex::positionOf(const Samples& recorded, std::int64_t at) const
{
    // Only the frames a lookup can touch.
    const auto total = framesOf(recorded);
    const std::int64_t end = std::min(total, at + keyStride + verifyFrames);
    // This must come before the slice, whose iterators would be out of range for such a position.
    if (at < 0 || at >= end) return std::nullopt;
    const Samples slice(recorded.begin() + at * testChannels, recorded.begin() + end * testChannels);
    const auto words = framesAsWords(slice);
    for (std::int64_t r = 0; r < keyStride && r + keyFrames <= static_cast<std::int64_t>(words.size()); ++r) {
        auto hit = index_.find(keyAt(words, r));
        // The window found starts r frames after `at`, so r is taken off again: a hit on played 64
        // at r = 5 puts `at` at played 59.
        if (hit != index_.end() && matchesAt(words, r, hit->second)) return hit->second - r;
    }
    return std::nullopt;
}

Alignment SignalIndex::align(const Samples& recordedSamples) const
{
    const auto recorded = framesAsWords(recordedSamples);
    const auto rn = static_cast<std::int64_t>(recorded.size());
    const auto pn = static_cast<std::int64_t>(played_.size());
    Alignment result;

    std::int64_t r = 0;
    std::int64_t p = 0;
    for (;;) {
        auto sync = nextSync(recorded, r);
        if (!sync) break;
        if (!result.found) {
            result.found = true;
            result.recordedStart = sync->recorded;
            result.playedStart = sync->played;
            result.halfLinkedFrames = halfLinkedLead(recorded, *sync);
            for (std::int64_t i = 0; i < sync->recorded - result.halfLinkedFrames; ++i)
                result.strayFrames += recorded[static_cast<std::size_t>(i)] != 0;
        } else {
            // Never negative, because nextSync starts at r and does not walk back past it. The
            // played gap can be, when the recording repeats earlier signal.
            const std::int64_t gapRecorded = sync->recorded - r;
            const std::int64_t gapPlayed = sync->played - p;
            Discontinuity d{r, p, 0, 0, 0};
            if (gapPlayed < 0) {
                // The recording went back in time: everything between is extra.
                d.inserted = gapRecorded - gapPlayed;
            } else {
                // The shorter gap is paired off as mismatched and the rest is dropped or inserted:
                // 5 recorded against 8 played frames gives 5 mismatched and 3 dropped.
                d.mismatched = std::min(gapRecorded, gapPlayed);
                d.dropped = gapPlayed - d.mismatched;
                d.inserted = gapRecorded - d.mismatched;
            }
            result.mismatchedFrames += d.mismatched;
            result.droppedFrames += d.dropped;
            result.insertedFrames += d.inserted;
            result.discontinuities.push_back(d);
        }
        // A sync has at least keyFrames equal frames, so r moves forward on every round and the
        // outer loop ends.
        r = sync->recorded;
        p = sync->played;
        while (r < rn && p < pn &&
               recorded[static_cast<std::size_t>(r)] == played_[static_cast<std::size_t>(p)]) {
            ++r;
            ++p;
            ++result.matchedFrames;
        }
        // Overwritten after each run, so the last one stands; non-silent frames beyond it count as
        // stray, not as a discontinuity.
        result.recordedEnd = r;
        result.playedEnd = p;
    }
    if (result.found)
        for (std::int64_t i = result.recordedEnd; i < rn; ++i)
            result.strayFrames += recorded[static_cast<std::size_t>(i)] != 0;
    return result;
}

} // namespace tambrel::testing
