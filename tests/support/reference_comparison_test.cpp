// The judgement of a recording against a reference that heard the same
// output: constructed pairs where the server's faults (both have them) pass,
// and a fault only the recording has fails, whatever it is.
#include "tests/support/reference_comparison.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace tambrel::testing {
namespace {

// In-place kinds keep the output as long as the played signal, silenceAdded makes it longer and
// dropped makes it shorter; heardWith turns each kind into samples. The kinds that treat the
// channels apart write a left and a right sample for each frame, so they hold for a two-channel
// signal only.
enum class Kind {
    // The default of a Fault, which heardWith passes over without copying or skipping anything.
    none,
    silenceInPlace, // a block of the signal replaced by silence (a missed cycle)
    silenceAdded,   // silence inserted, the signal resumes where it left off
    dropped,        // a block of the signal missing
    // Touches twice the fault's length, since the block that follows is brought forward to fill
    // the gap: the played signal must reach at least to at + 2 * frames.
    shifted,        // a block moved one block later
    garbled,        // samples changed in place
    leftAlone,      // the left channel in place, the right silent (a cycle on one port)
    leftGarbled,    // the left channel changed, the right silent
    // Needs a block longer than one cycle grain to hold any signal: with a block of 256 frames the
    // right channel would be silent throughout.
    rightEarly,     // the left silent, the right a cycle early, then silent (ports apart)
    rightLate,      // the left silent, the right silent, then a cycle late (ports apart)
    // Reads one grain before the block, so the fault must start at played frame 256 or later.
    rightRepeated,  // the left silent, the right a cycle late: what it had already held
};

// One fault, placed by its position in the played signal and not in the output, so an earlier
// fault that adds or drops frames doesn't move the ones after it.
struct Fault {
    Kind kind = Kind::none;
    std::int64_t at = 0; // played frame
    // The length of one block in frames, not samples. For shifted it is half of the stretch
    // touched; for the kinds with the ports apart it spans all the cycles, silent ones included.
    std::int64_t frames = 0;
};

// What a reader made of `played`: silence before it, the fault, silence after.
Samples heardWith(const Samples& played, const std::vector<Fault>& faults, std::int64_t lead = 1000)
{
    // The output is built from left to right in one pass, so the faults must come in ascending
    // order and must not overlap: a fault starting before the end of the last one would give the
    // copy below a range that runs backwards. A fault may start exactly where the last one ended.
    Samples out(std::size_t(lead * testChannels), 0);
    // Samples are interleaved, so a frame's position is multiplied by the channel count. Asking
    // for the frame just past the last one gives the end of the signal, which is valid as the end
    // of a range but must not be read.
    const auto frame = [&](std::int64_t f) { return played.begin() + f * testChannels; };
    // The next played frame still to be heard. Everything before it has been copied, altered or
    // left out by a fault already handled.
    std::int64_t p = 0;
    for (const Fault& f : faults) {
        // Must come before the copy: a fault left at its defaults has position 0, and once p has
        // moved on, the range from p to 0 would be invalid.
        if (f.kind == Kind::none) continue;
        // The intact stretch up to the fault. It is empty when two faults share a position, as
        // when silence is added at 8192 and then also put in place at 8192; the two then form a
        // single run of silence in the output.
        out.insert(out.end(), frame(p), frame(f.at));
        // Each case writes what the reader got for the block and then sets p to the played frame
        // where the signal resumes. The difference between the frames written and the distance p
        // moves is the change in the output's length.
        switch (f.kind) {
        case Kind::silenceInPlace:
            out.insert(out.end(), std::size_t(f.frames * testChannels), 0);
            // Output and played position advance alike, so what follows keeps its place: with a
            // lead of 1000 and 256 frames silenced at 8192, played frame 8448 is still found at
            // output frame 9448.
            p = f.at + f.frames;
            break;
        case Kind::silenceAdded:
            out.insert(out.end(), std::size_t(f.frames * testChannels), 0);
            // Only the output advances. With a lead of 1000 and 256 frames added at 8192, played
            // frame 8192 is found at output frame 9448 instead of 9192, and everything after it is
            // 256 frames late.
            p = f.at;
            break;
        case Kind::dropped:
            // Only the played position advances and nothing is written. With a lead of 1000 and
            // 256 frames dropped at 8192, played frame 8448 follows 8191 directly, at output frame
            // 9192.
            p = f.at + f.frames;
            break;
        case Kind::shifted:
            // The two blocks change places. For 256 frames at 8192 the output gets played frames
            // 8448 to 8703, then 8192 to 8447, and resumes at 8704: no frame is lost and the
            // length stays the same, only the order is wrong.
            out.insert(out.end(), frame(f.at + f.frames), frame(f.at + 2 * f.frames));
            out.insert(out.end(), frame(f.at), frame(f.at + f.frames));
            p = f.at + 2 * f.frames;
            break;
        case Kind::garbled:
            // Steps by sample, so both channels are changed. The exclusive or flips four bits of
            // the low byte, which makes every sample differ from the played one whatever its
            // value, so a garbled block can't match the signal by chance at its own place.
            for (auto s = frame(f.at); s != frame(f.at + f.frames); ++s)
                out.push_back(static_cast<std::int16_t>(*s ^ 0x55));
            p = f.at + f.frames;
            break;
        case Kind::leftAlone:
        case Kind::leftGarbled:
            // Steps by whole frames, reading the left sample of each one; the right sample is
            // never read, since silence is written in its place.
            for (auto s = frame(f.at); s != frame(f.at + f.frames); s += testChannels) {
                // The two kinds differ only here: the left channel is the played one, or the same
                // changed bit by bit. The exclusive or is done in int, hence the cast back to the
                // sample type.
                out.push_back(static_cast<std::int16_t>(f.kind == Kind::leftAlone ? *s : *s ^ 0x55));
                // The silent right sample completes the frame. Without it the output would hold
                // half frames and the channels would change places from there on.
                out.push_back(0);
            }
            p = f.at + f.frames;
            break;
        case Kind::rightEarly:
        case Kind::rightLate:
        case Kind::rightRepeated:
            // The left channel is silent throughout, and the right takes its samples from one
            // grain further on or one grain back. The frame count stays that of the block, so the
            // signal after it keeps its place.
            for (std::int64_t j = 0; j < f.frames; ++j) {
                // The frame, counted from the start of the block, that the right channel would
                // hold at output frame j: one grain ahead for rightEarly, one grain behind for the
                // other two. It is negative in the first grain of those two.
                const std::int64_t from =
                    f.kind == Kind::rightEarly ? j + cycleGrainFrames : j - cycleGrainFrames;
                // For rightEarly over 512 frames the right holds block frames 256 to 511 in the
                // first cycle, then silence. For rightLate over 768 it is silent for 512 frames,
                // then holds 256 to 511. For rightRepeated over 512 the condition is true
                // throughout, since j - 256 stays below 512: it holds the 256 frames before the
                // block, already heard once, then block frames 0 to 255.
                const bool held = f.kind == Kind::rightLate ? j >= 2 * cycleGrainFrames : from < f.frames;
                out.push_back(0);
                // The added one picks the right sample of the frame. The signal is read only when
                // held is true, which keeps rightLate from reading at a negative offset and
                // rightEarly from reading past the block.
                out.push_back(held ? *(frame(f.at + from) + 1) : 0);
            }
            // The whole block counts as passed, including the cycles the right channel never got,
            // so both channels are together again from the next frame on.
            p = f.at + f.frames;
            break;
        // Not reached, as the loop has already skipped this kind; it is listed so that the switch
        // names every enumerator.
        case Kind::none:
            break;
        }
    }
    // The rest of the signal after the last fault. When a drop reaches the end, as 256 frames at
    // 40000 - 256 do, p is 40000 and nothing is left to copy.
    out.insert(out.end(), frame(p), played.end());
    // Every reader ends in silence, so a signal cut short is followed by silent frames and not by
    // the end of the data, much as when a reader goes on after the player has stopped.
    out.insert(out.end(), 500 * testChannels, 0);
    return out;
}

// Equal to cycleGrainFrames, which the kinds with the ports apart use inside their blocks; the two
// must stay equal for blocks given as 2 * cycle or 3 * cycle to split as intended. Four of these
// make largestCycleFrames, so a fault one cycle from the reference's is within the default
// tolerance of 1024 frames, and one eight cycles away, at 2048, is not.
constexpr std::int64_t cycle = 256;

// One case: what each reader got of the same signal, and the verdict expected. The cases name the
// fields in their initializers, and C++ wants those in the order of declaration, so a new field
// has to be placed with the existing cases in mind.
struct Pair {
    // Also becomes the name of the test, so it must be unique among the cases and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    std::vector<Fault> recording;
    std::vector<Fault> reference;
    // Frames the recording alone lacks at the signal's start or end count as well, though the
    // comparison reports them apart from its list of own faults.
    bool ours; // the recording has a fault of its own
    // A second reader of the same output, if any (one that joined later
    // misses the signal's start): a fault either reader shares is the server's.
    std::vector<Fault> second = {};
    // A flag of its own because an empty fault list already has a meaning: it stands for a second
    // reader that heard everything intact. Faults given in second are ignored while this is false.
    bool withSecond = false;
    // Silence before the signal in each reader: a whole number of graph
    // cycles puts the readers' frames on the server's cycle grid.
    std::int64_t lead = 1000;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Pair. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Pair& pair, std::ostream* out)
{
    *out << pair.name;
}

// Holds no state: each case builds its own signal, index and readers, so the cases can run in any
// order or alone.
class ReferenceComparisonTest : public ::testing::TestWithParam<Pair> {};

// Checks only the verdict, whether or not the recording has a fault of its own, and not how the
// comparison classed or measured it; the two tests at the end look at the sizes.
TEST_P(ReferenceComparisonTest, FailsOnlyTheRecordingsOwnFaults)
{
    const Pair& pair = GetParam();
    // The length is tied to the cases: those that lose the signal's end give their position as
    // 40000 less the frames lost. A shorter signal would send their iterators past its end.
    const Samples played = makeTestSignal(5, 40000);
    const SignalIndex index(played);
    // The reference without the late joiner comes first, and the order matters, since the
    // comparison reports its alignment from the first one. All the readers get the same lead, so
    // equal played positions are equal output positions until a fault changes the length.
    std::vector<Samples> references = {heardWith(played, pair.reference, pair.lead)};
    if (pair.withSecond) references.push_back(heardWith(played, pair.second, pair.lead));
    const ReferenceComparison c =
        compareWithReferences(index, heardWith(played, pair.recording, pair.lead), references);
    // Stops the case here, because a recording in which the signal was not found also fails the
    // exactness check, and a case that expects an own fault would then pass for the wrong reason.
    ASSERT_TRUE(c.recording.found);
    // The losses at the ends are tested separately because exactButForTheServer doesn't look at
    // them. A recording that lacks only the first 256 frames has to fail through ownLossAtStart.
    EXPECT_EQ(c.exactButForTheServer() && c.ownLossAtStart == 0 && c.ownLossAtEnd == 0, !pair.ours)
        << c.describe();
}

// The lead decides which cases lie on the cycle grid. With the default 1000, a fault at played
// frame 8192 falls on output frame 9192, which is 35 cycles and 232 frames: off the grid. With 4 *
// cycle it falls on 9216, exactly 36 cycles. So silence in place for the recording alone is its
// own fault with the first lead and the server's with the second, up to a limit: 512 frames pass,
// 1280 do not. A new case needs its faults in ascending order and the lead that suits the rule it
// tests.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReferenceComparisonTest,
    ::testing::Values(
        Pair{.name = "bothIntact", .recording = {}, .reference = {}, .ours = false},
        Pair{.name = "onlyTheReferenceMissedACycle",
             .recording = {},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .ours = false},
        Pair{.name = "bothMissedACycleInPlace",
             .recording = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .ours = false},
        Pair{.name = "bothMissedACycleOneAddedOneInPlace",
             .recording = {{.kind = Kind::silenceAdded, .at = 8192, .frames = cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .ours = false},
        Pair{.name = "bothMissedACycleOneInPlaceOneAdded",
             .recording = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .reference = {{.kind = Kind::silenceAdded, .at = 8192, .frames = cycle}},
             .ours = false},
        Pair{.name = "bothMissedACycleOneCycleApart",
             .recording = {{.kind = Kind::silenceAdded, .at = 8192 + cycle, .frames = cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .ours = false},
        Pair{.name = "bothMissedSeveralCycles",
             .recording = {{.kind = Kind::silenceAdded, .at = 4096, .frames = cycle},
                           {.kind = Kind::silenceInPlace, .at = 20480, .frames = cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 4096, .frames = cycle},
                           {.kind = Kind::silenceInPlace, .at = 20480, .frames = cycle}},
             .ours = false},
        Pair{.name = "bothGarbledAlike",
             .recording = {{.kind = Kind::garbled, .at = 8192, .frames = cycle}},
             .reference = {{.kind = Kind::garbled, .at = 8192, .frames = cycle}},
             .ours = false},
        Pair{.name = "bothMissedTheStart",
             .recording = {{.kind = Kind::dropped, .at = 0, .frames = cycle}},
             .reference = {{.kind = Kind::dropped, .at = 0, .frames = cycle}},
             .ours = false},
        Pair{.name = "bothMissedTheEnd",
             .recording = {{.kind = Kind::dropped, .at = 40000 - cycle, .frames = cycle}},
             .reference = {{.kind = Kind::dropped, .at = 40000 - cycle, .frames = cycle}},
             .ours = false},
        Pair{.name = "ownDroppedBlock",
             .recording = {{.kind = Kind::dropped, .at = 8192, .frames = cycle}},
             .reference = {},
             .ours = true},
        Pair{.name = "ownAddedSilence",
             .recording = {{.kind = Kind::silenceAdded, .at = 8192, .frames = cycle}},
             .reference = {},
             .ours = true},
        Pair{.name = "ownSilenceInPlace",
             .recording = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .reference = {},
             .ours = true},
        Pair{.name = "ownShiftedBlock",
             .recording = {{.kind = Kind::shifted, .at = 8192, .frames = cycle}},
             .reference = {},
             .ours = true},
        Pair{.name = "ownGarbledSamples",
             .recording = {{.kind = Kind::garbled, .at = 8192, .frames = 3}},
             .reference = {},
             .ours = true},
        Pair{.name = "ownOneBadFrame",
             .recording = {{.kind = Kind::garbled, .at = 12345, .frames = 1}},
             .reference = {},
             .ours = true},
        Pair{.name = "ownLostStart",
             .recording = {{.kind = Kind::dropped, .at = 0, .frames = cycle}},
             .reference = {},
             .ours = true},
        Pair{.name = "ownLostEnd",
             .recording = {{.kind = Kind::dropped, .at = 40000 - cycle, .frames = cycle}},
             .reference = {},
             .ours = true},
        Pair{.name = "ownFaultFarFromTheServers",
             .recording = {{.kind = Kind::silenceInPlace, .at = 8192 + 8 * cycle, .frames = cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .ours = true},
        Pair{.name = "ownDropLargerThanTheServersCycle",
             .recording = {{.kind = Kind::dropped, .at = 8192, .frames = 4 * cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .ours = true},
        Pair{.name = "ownGarbleWhereTheServerMissedACycle",
             .recording = {{.kind = Kind::garbled, .at = 8192, .frames = cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .ours = true},
        Pair{.name = "ownShiftWhereTheServerMissedACycle",
             .recording = {{.kind = Kind::shifted, .at = 8192, .frames = cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .ours = true},
        Pair{.name = "ownDropNextToTheServersMissedCycle",
             .recording = {{.kind = Kind::dropped, .at = 8192 - 2 * cycle, .frames = cycle},
                           {.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .ours = true},
        Pair{.name = "twoMissedCyclesWhereTheServerMissedOne",
             .recording = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle},
                           {.kind = Kind::silenceAdded, .at = 8192 + 3 * cycle, .frames = cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .ours = true},
        // Two readers, the second joined late (it lacks the signal's first 10000 frames).
        Pair{.name = "onlyTheSecondReaderMissedTheCycleToo",
             .recording = {{.kind = Kind::silenceAdded, .at = 20480, .frames = cycle}},
             .reference = {},
             .ours = false,
             .second = {{.kind = Kind::dropped, .at = 0, .frames = 10000},
                        {.kind = Kind::silenceInPlace, .at = 20480, .frames = cycle}},
             .withSecond = true},
        Pair{.name = "eachReaderMissedADifferentCycle",
             .recording = {{.kind = Kind::silenceInPlace, .at = 4096, .frames = cycle},
                           {.kind = Kind::silenceAdded, .at = 20480, .frames = cycle}},
             .reference = {{.kind = Kind::silenceAdded, .at = 4096, .frames = cycle}},
             .ours = false,
             .second = {{.kind = Kind::dropped, .at = 0, .frames = 10000},
                        {.kind = Kind::silenceInPlace, .at = 20480 + cycle, .frames = cycle}},
             .withSecond = true},
        Pair{.name = "ownDropOffTheCycleGridWhileBothReadersMissedCycles",
             .recording = {{.kind = Kind::dropped, .at = 12000 + 100, .frames = 300}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 4096, .frames = cycle}},
             .ours = true,
             .second = {{.kind = Kind::dropped, .at = 0, .frames = 10000},
                        {.kind = Kind::silenceAdded, .at = 20480, .frames = cycle}},
             .withSecond = true},
        Pair{.name = "ownAddedSilenceWhileBothReadersMissedCycles",
             .recording = {{.kind = Kind::silenceAdded, .at = 12345, .frames = 300}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 4096, .frames = cycle}},
             .ours = true,
             .second = {{.kind = Kind::dropped, .at = 0, .frames = 10000},
                        {.kind = Kind::silenceAdded, .at = 20480, .frames = cycle}},
             .withSecond = true},
        Pair{.name = "ownGarbleWhereTheSecondReaderMissedACycle",
             .recording = {{.kind = Kind::garbled, .at = 20480, .frames = cycle}},
             .reference = {},
             .ours = true,
             .second = {{.kind = Kind::dropped, .at = 0, .frames = 10000},
                        {.kind = Kind::silenceInPlace, .at = 20480, .frames = cycle}},
             .withSecond = true},
        Pair{.name = "ownBlockLargerThanEitherReadersMiss",
             .recording = {{.kind = Kind::silenceInPlace, .at = 20480, .frames = 3 * cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 20480, .frames = cycle}},
             .ours = true,
             .second = {{.kind = Kind::dropped, .at = 0, .frames = 10000},
                        {.kind = Kind::silenceAdded, .at = 20480, .frames = cycle}},
             .withSecond = true},
        Pair{.name = "ownLostStartThatOnlyTheLateReaderLacks",
             .recording = {{.kind = Kind::dropped, .at = 0, .frames = 500}},
             .reference = {},
             .ours = true,
             .second = {{.kind = Kind::dropped, .at = 0, .frames = 10000}},
             .withSecond = true},
        Pair{.name = "ownLostEndWithTwoReaders",
             .recording = {{.kind = Kind::dropped, .at = 40000 - 500, .frames = 500}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 4096, .frames = cycle}},
             .ours = true,
             .second = {{.kind = Kind::dropped, .at = 0, .frames = 10000}},
             .withSecond = true},
        // On the server's cycle grid: more missed cycles than the reference's
        // are the server's; anything else is not.
        Pair{.name = "moreMissedCyclesOnTheGridThanTheReferences",
             .recording = {{.kind = Kind::silenceAdded, .at = 8192, .frames = cycle},
                           {.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .ours = false,
             .lead = 4 * cycle},
        Pair{.name = "missedCyclesOnTheGridDroppedWhereTheReferenceHasThemInPlace",
             .recording = {{.kind = Kind::dropped, .at = 8192, .frames = 2 * cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192 + cycle, .frames = cycle}},
             .ours = false,
             .lead = 4 * cycle},
        // A cycle lost for the recording's stream alone, its time kept with
        // silence a few cycles on (as the recorder learns of the loss).
        Pair{.name = "aCycleLostForTheRecordingAloneAndMadeUp",
             .recording = {{.kind = Kind::dropped, .at = 8192, .frames = cycle},
                           {.kind = Kind::silenceAdded, .at = 8192 + 3 * cycle, .frames = cycle}},
             .reference = {},
             .ours = false,
             .lead = 4 * cycle},
        Pair{.name = "aCycleMadeUpBeforeItWasLost",
             .recording = {{.kind = Kind::silenceAdded, .at = 8192, .frames = cycle},
                           {.kind = Kind::dropped, .at = 8192 + 2 * cycle, .frames = cycle}},
             .reference = {},
             .ours = false,
             .lead = 4 * cycle},
        Pair{.name = "aCycleSilentInPlaceForTheRecordingAlone",
             .recording = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = 2 * cycle}},
             .reference = {},
             .ours = false,
             .lead = 4 * cycle},
        Pair{.name = "ownSilenceInPlaceLongerThanACycle",
             .recording = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = 5 * cycle}},
             .reference = {},
             .ours = true,
             .lead = 4 * cycle},
        Pair{.name = "ownGarbleInPlaceOnTheGrid",
             .recording = {{.kind = Kind::garbled, .at = 8192, .frames = cycle}},
             .reference = {},
             .ours = true,
             .lead = 4 * cycle},
        Pair{.name = "aCycleLostAloneMadeUpInsideTheServersMissedCycle",
             .recording = {{.kind = Kind::dropped, .at = 8192, .frames = 4 * cycle},
                           {.kind = Kind::silenceAdded, .at = 8192 + 8 * cycle, .frames = 4 * cycle},
                           {.kind = Kind::silenceInPlace, .at = 8192 + 8 * cycle, .frames = 4 * cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192 + 8 * cycle, .frames = 4 * cycle}},
             .ours = false,
             .lead = 4 * cycle},
        Pair{.name = "ownLossBesideTheServersMissedCycleNotMadeUp",
             .recording = {{.kind = Kind::dropped, .at = 8192, .frames = 4 * cycle},
                           {.kind = Kind::silenceInPlace, .at = 8192 + 8 * cycle, .frames = 4 * cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192 + 8 * cycle, .frames = 4 * cycle}},
             .ours = true,
             .lead = 4 * cycle},
        Pair{.name = "ownLossMadeUpOffTheGrid",
             .recording = {{.kind = Kind::dropped, .at = 8192 + 100, .frames = cycle},
                           {.kind = Kind::silenceAdded, .at = 8192 + 3 * cycle + 100, .frames = cycle}},
             .reference = {},
             .ours = true,
             .lead = 4 * cycle},
        Pair{.name = "ownLossMadeUpWithTooLittleSilence",
             .recording = {{.kind = Kind::dropped, .at = 8192, .frames = 2 * cycle},
                           {.kind = Kind::silenceAdded, .at = 8192 + 4 * cycle, .frames = cycle}},
             .reference = {},
             .ours = true,
             .lead = 4 * cycle},
        Pair{.name = "ownLossMadeUpFarFromIt",
             .recording = {{.kind = Kind::dropped, .at = 8192, .frames = cycle},
                           {.kind = Kind::silenceAdded, .at = 8192 + 20 * cycle, .frames = cycle}},
             .reference = {},
             .ours = true,
             .lead = 4 * cycle},
        Pair{.name = "ownLongLossMadeUp",
             .recording = {{.kind = Kind::dropped, .at = 8192, .frames = 16 * cycle},
                           {.kind = Kind::silenceAdded, .at = 8192 + 17 * cycle, .frames = 16 * cycle}},
             .reference = {},
             .ours = true,
             .lead = 4 * cycle},
        // A loaded graph misses cycles for one reader at a time too, each its
        // own (seen: 512 frames of silence in place in the file alone, the
        // reference's missed cycles elsewhere).
        Pair{.name = "wholeCyclesSilentInPlaceWhereTheReferenceMissedOthers",
             .recording = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = 2 * cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192 + 8 * cycle, .frames = cycle}},
             .ours = false,
             .lead = 4 * cycle},
        Pair{.name = "ownLongLossOnTheGridWhereTheServerMissedACycle",
             .recording = {{.kind = Kind::dropped, .at = 8192, .frames = 40 * cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .ours = true,
             .lead = 4 * cycle},
        Pair{.name = "ownDropOffTheGridNextToTheServersMiss",
             .recording = {{.kind = Kind::dropped, .at = 8192 + 100, .frames = 2 * cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .ours = true,
             .lead = 4 * cycle},
        Pair{.name = "ownPartCycleOfSilenceNextToTheServersMiss",
             .recording = {{.kind = Kind::silenceAdded, .at = 8192, .frames = cycle + 100}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .ours = true,
             .lead = 4 * cycle},
        Pair{.name = "ownGarbledWholeCyclesNextToTheServersMiss",
             .recording = {{.kind = Kind::garbled, .at = 8192, .frames = 2 * cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .ours = true,
             .lead = 4 * cycle},
        // A missed cycle that reached one channel's port a cycle before the
        // other's, where the readers missed cycles too (seen: 512 frames of
        // the left channel alone, then 512 of silence; the readers had 512
        // and 1536 of silence in place there).
        Pair{.name = "aMissedCycleOnOnePortFirstWhereTheReadersMissedCycles",
             .recording = {{.kind = Kind::leftAlone, .at = 8192, .frames = 2 * cycle},
                           {.kind = Kind::silenceInPlace, .at = 8192 + 2 * cycle, .frames = 2 * cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = 2 * cycle}},
             .ours = false,
             .second = {{.kind = Kind::dropped, .at = 0, .frames = 4096},
                        {.kind = Kind::silenceInPlace, .at = 8192, .frames = 6 * cycle}},
             .withSecond = true,
             .lead = 4 * cycle},
        Pair{.name = "aMissedCycleOnOnePortFirstAddedWhereTheReferenceMissedOne",
             .recording = {{.kind = Kind::leftAlone, .at = 8192, .frames = cycle},
                           {.kind = Kind::silenceAdded, .at = 8192 + cycle, .frames = cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = cycle}},
             .ours = false,
             .lead = 4 * cycle},
        // The ports apart the other way round: the right channel got the
        // next cycle in the left's silent one (seen beside a late reader's
        // lost cycle there).
        Pair{.name = "aMissedCycleOnePortAheadWhereTheReaderLostOne",
             .recording = {{.kind = Kind::rightEarly, .at = 8192, .frames = 2 * cycle}},
             .reference = {{.kind = Kind::dropped, .at = 8192, .frames = cycle}},
             .ours = false,
             .lead = 4 * cycle},
        Pair{.name = "aMissedCycleOnePortBehindWhereTheReaderHeldOne",
             .recording = {{.kind = Kind::rightLate, .at = 8192, .frames = 3 * cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192 + cycle, .frames = cycle}},
             .ours = false,
             .lead = 4 * cycle},
        Pair{.name = "ownOneChannelRepeatedWhereTheReaderLostOne",
             .recording = {{.kind = Kind::rightRepeated, .at = 8192, .frames = 2 * cycle}},
             .reference = {{.kind = Kind::dropped, .at = 8192, .frames = cycle}},
             .ours = true,
             .lead = 4 * cycle},
        Pair{.name = "ownOneChannelAloneWhereNoReaderMissedACycle",
             .recording = {{.kind = Kind::leftAlone, .at = 8192, .frames = 2 * cycle},
                           {.kind = Kind::silenceInPlace, .at = 8192 + 2 * cycle, .frames = 2 * cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192 + 20 * cycle, .frames = 2 * cycle}},
             .ours = true,
             .lead = 4 * cycle},
        Pair{.name = "ownOneChannelGarbledWhereTheReferenceMissedCycles",
             .recording = {{.kind = Kind::leftGarbled, .at = 8192, .frames = 2 * cycle},
                           {.kind = Kind::silenceInPlace, .at = 8192 + 2 * cycle, .frames = 2 * cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = 4 * cycle}},
             .ours = true,
             .lead = 4 * cycle},
        Pair{.name = "ownOneChannelAloneOffTheGridWhereTheReferenceMissedCycles",
             .recording = {{.kind = Kind::leftAlone, .at = 8192 + 100, .frames = 2 * cycle},
                           {.kind = Kind::silenceInPlace, .at = 8192 + 2 * cycle + 100, .frames = 2 * cycle}},
             .reference = {{.kind = Kind::silenceInPlace, .at = 8192, .frames = 4 * cycle}},
             .ours = true,
             .lead = 4 * cycle},
        // A missed cycle split in two for the recording: the loss the late
        // reader shares, and a cycle of silence two cycles on (seen: 256
        // silent frames 512 after the shared 256-frame loss).
        Pair{.name = "aMissedCycleSplitIntoASharedLossAndSilenceNextToIt",
             .recording = {{.kind = Kind::dropped, .at = 20480, .frames = cycle},
                           {.kind = Kind::silenceAdded, .at = 20480 + 3 * cycle, .frames = cycle}},
             .reference = {},
             .ours = false,
             .second = {{.kind = Kind::dropped, .at = 0, .frames = 10240},
                        {.kind = Kind::dropped, .at = 20480, .frames = cycle}},
             .withSecond = true,
             .lead = 4 * cycle},
        Pair{.name = "aMissedCycleSplitWithTheSilenceFirst",
             .recording = {{.kind = Kind::silenceAdded, .at = 8192, .frames = cycle},
                           {.kind = Kind::dropped, .at = 8192 + 2 * cycle, .frames = 2 * cycle}},
             .reference = {{.kind = Kind::dropped, .at = 8192 + 2 * cycle, .frames = 2 * cycle}},
             .ours = false,
             .lead = 4 * cycle},
        Pair{.name = "ownSecondSilenceBesideASplitCycle",
             .recording = {{.kind = Kind::silenceAdded, .at = 8192, .frames = cycle},
                           {.kind = Kind::dropped, .at = 8192 + 2 * cycle, .frames = cycle},
                           {.kind = Kind::silenceAdded, .at = 8192 + 4 * cycle, .frames = cycle}},
             .reference = {{.kind = Kind::dropped, .at = 8192 + 2 * cycle, .frames = cycle}},
             .ours = true,
             .lead = 4 * cycle},
        Pair{.name = "ownSilenceAddedFarFromTheSharedLoss",
             .recording = {{.kind = Kind::dropped, .at = 8192, .frames = cycle},
                           {.kind = Kind::silenceAdded, .at = 8192 + 20 * cycle, .frames = cycle}},
             .reference = {{.kind = Kind::dropped, .at = 8192, .frames = cycle}},
             .ours = true,
             .lead = 4 * cycle},
        Pair{.name = "ownSilenceAddedLongerThanACycleNextToTheSharedLoss",
             .recording = {{.kind = Kind::dropped, .at = 8192, .frames = cycle},
                           {.kind = Kind::silenceAdded, .at = 8192 + 3 * cycle, .frames = 8 * cycle}},
             .reference = {{.kind = Kind::dropped, .at = 8192, .frames = cycle}},
             .ours = true,
             .lead = 4 * cycle},
        Pair{.name = "ownSilenceAddedOffTheGridNextToTheSharedLoss",
             .recording = {{.kind = Kind::dropped, .at = 8192, .frames = cycle},
                           {.kind = Kind::silenceAdded, .at = 8192 + 3 * cycle + 100, .frames = cycle}},
             .reference = {{.kind = Kind::dropped, .at = 8192, .frames = cycle}},
             .ours = true,
             .lead = 4 * cycle},
        Pair{.name = "ownLostStartOnTheGrid",
             .recording = {{.kind = Kind::dropped, .at = 0, .frames = 2 * cycle}},
             .reference = {},
             .ours = true,
             .lead = 4 * cycle},
        Pair{.name = "ownLostEndOnTheGrid",
             .recording = {{.kind = Kind::dropped, .at = 40000 - 2 * cycle, .frames = 2 * cycle}},
             .reference = {},
             .ours = true,
             .lead = 4 * cycle}),
    [](const auto& param) { return std::string(param.param.name); });

// Silence held in the recording over a stretch (a full disk) while the player
// ran late: the reference's own silence inside that stretch is time that
// passed, and the recording's silence is longer by just that.
TEST(ReferenceComparisonInsideOwnFaults, CountsTheReferencesChangeWithinTheStretchOnly)
{
    const Samples played = makeTestSignal(11, 40000);
    const SignalIndex index(played);
    // The two faults touch, so the recording holds one run of 8480 silent frames where 8000 were
    // played, from 10000 to 18000.
    const Samples recorded = heardWith(played, {{.kind = Kind::silenceInPlace, .at = 10000, .frames = 8000},
                                                {.kind = Kind::silenceAdded, .at = 18000, .frames = 480}});
    // The first silence lies inside the stretch the recording lost, the second well outside it at
    // 30000. The sizes differ so that a sum taken over the wrong faults shows: counting both would
    // give 720.
    const Samples reference = heardWith(played, {{.kind = Kind::silenceAdded, .at = 14000, .frames = 480},
                                                 {.kind = Kind::silenceAdded, .at = 30000, .frames = 240}});
    const ReferenceComparison c = compareWithReference(index, recorded, reference);
    // The run of silence must come out as a single fault and not as a replaced block with an
    // addition beside it. The check also has to stop the test when it fails, since taking the
    // front of an empty list is undefined.
    ASSERT_EQ(c.own.size(), 1u) << c.describe();
    // The net number of frames added, 8480 held less 8000 played, and not the length of the
    // silence.
    EXPECT_EQ(c.own.front().inserted, 480) << c.describe();
    // Equal to the excess above, so the recording's longer silence is fully accounted for by time
    // that passed in the reference. The 240 frames at 30000 are left out.
    EXPECT_EQ(c.referenceChangeInsideOwn(), 480) << c.describe();
}

// A player that moved from one output to another, with a reference on each:
// a fault that either shares is the server's; the move's own gap is ours.
TEST(ReferenceComparisonAcrossOutputs, AFaultEitherReferenceSharesIsTheServers)
{
    // These readers are put together by hand and not with heardWith, since one output here falls
    // silent halfway and the other starts halfway. There is no lead, so a reference's frame number
    // is also the played frame number.
    const Samples played = makeTestSignal(7, 40000);
    const SignalIndex index(played);
    const auto frame = [&](std::int64_t f) { return played.begin() + f * testChannels; };
    // Half the signal's length, so that either half padded with it gives a reference of the full
    // 40000 frames.
    const Samples silence(20000 * testChannels, 0);

    // The first output heard the first half, the second the rest with a missed cycle.
    Samples first(frame(0), frame(20000));
    first.insert(first.end(), silence.begin(), silence.end());
    // Starts with silence for as long as the signal played into the other output, which keeps its
    // second half at the played positions: 20000 silent, 10000 heard, 256 silent and 9744 heard
    // make 40000 frames.
    Samples second(silence);
    second.insert(second.end(), frame(20000), frame(30000));
    second.insert(second.end(), std::size_t(cycle * testChannels), 0);
    second.insert(second.end(), frame(30000 + cycle), played.end());
    // The recording lost 100 frames at the move and got the same missed cycle.
    Samples recorded(frame(0), frame(20000));
    // Leaves out played frames 20000 to 20099. From here on the recording runs 100 frames ahead of
    // the references, so its silent cycle starts at its own frame 29900 but at played frame 30000:
    // the faults can be matched by played position only.
    recorded.insert(recorded.end(), frame(20100), frame(30000));
    recorded.insert(recorded.end(), std::size_t(cycle * testChannels), 0);
    recorded.insert(recorded.end(), frame(30000 + cycle), played.end());

    // The missed cycle can be found in the second reference alone, since the first is silent by
    // then; the gap at the move is in neither.
    const ReferenceComparison both = compareWithReferences(index, recorded, {first, second});
    // Has to stop the test on failure, because the next check reads the first element.
    ASSERT_EQ(both.shared.size(), 1u) << both.describe();
    EXPECT_EQ(both.shared.front().playedFrame, 30000);
    // The 100 frames lost at the move, and nothing for the silent cycle. The gap counts as the
    // recording's own even though it lies exactly where one reference goes silent and the other
    // begins.
    EXPECT_EQ(both.ownFrames(), 100) << both.describe();
    // The recording holds the signal's first and last frames, so nothing is missing at either end,
    // although each reference lacks half of the signal.
    EXPECT_EQ(both.ownLossAtStart, 0) << both.describe();
    EXPECT_EQ(both.ownLossAtEnd, 0) << both.describe();

    // Without the second output's reference, the missed cycle is ours too.
    const ReferenceComparison firstOnly = compareWithReference(index, recorded, first);
    // The lost 100 frames and the 256 of the silent cycle, 356 in all. The first reference is
    // silent around 30000 and so has no fault there to share, and the cycle lies off the grid at
    // played frame 30000, which is 117 cycles and 48 frames, so the grid doesn't excuse it either.
    EXPECT_EQ(firstOnly.ownFrames(), 100 + cycle) << firstOnly.describe();
}

} // namespace
} // namespace tambrel::testing
