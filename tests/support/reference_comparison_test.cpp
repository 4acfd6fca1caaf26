// The judgement of a recording against a reference that heard the same
// output: constructed pairs where the server's faults (both have them) pass,
// and a fault only the recording has fails, whatever it is.
#include "tests/support/reference_comparison.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace tambrel::testing {
namespace {

enum class Kind {
    none,
    silenceInPlace, // a block of the signal replaced by silence (a missed cycle)
    silenceAdded,   // silence inserted, the signal resumes where it left off
    dropped,        // a block of the signal missing
    shifted,        // a block moved one block later
    garbled,        // samples changed in place
};

struct Fault {
    Kind kind = Kind::none;
    std::int64_t at = 0; // played frame
    std::int64_t frames = 0;
};

// What a reader made of `played`: silence before it, the fault, silence after.
Samples heardWith(const Samples& played, const std::vector<Fault>& faults)
{
    Samples out(1000 * testChannels, 0);
    const auto frame = [&](std::int64_t f) { return played.begin() + f * testChannels; };
    std::int64_t p = 0;
    for (const Fault& f : faults) {
        if (f.kind == Kind::none) continue;
        out.insert(out.end(), frame(p), frame(f.at));
        switch (f.kind) {
        case Kind::silenceInPlace:
            out.insert(out.end(), std::size_t(f.frames * testChannels), 0);
            p = f.at + f.frames;
            break;
        case Kind::silenceAdded:
            out.insert(out.end(), std::size_t(f.frames * testChannels), 0);
            p = f.at;
            break;
        case Kind::dropped:
            p = f.at + f.frames;
            break;
        case Kind::shifted:
            out.insert(out.end(), frame(f.at + f.frames), frame(f.at + 2 * f.frames));
            out.insert(out.end(), frame(f.at), frame(f.at + f.frames));
            p = f.at + 2 * f.frames;
            break;
        case Kind::garbled:
            for (auto s = frame(f.at); s != frame(f.at + f.frames); ++s)
                out.push_back(static_cast<std::int16_t>(*s ^ 0x55));
            p = f.at + f.frames;
            break;
        case Kind::none:
            break;
        }
    }
    out.insert(out.end(), frame(p), played.end());
    out.insert(out.end(), 500 * testChannels, 0);
    return out;
}

constexpr std::int64_t cycle = 256;

struct Pair {
    const char* name;
    std::vector<Fault> recording;
    std::vector<Fault> reference;
    bool ours; // the recording has a fault of its own
};

void PrintTo(const Pair& pair, std::ostream* out)
{
    *out << pair.name;
}

class ReferenceComparisonTest : public ::testing::TestWithParam<Pair> {};

TEST_P(ReferenceComparisonTest, FailsOnlyTheRecordingsOwnFaults)
{
    const Pair& pair = GetParam();
    const Samples played = makeTestSignal(5, 40000);
    const SignalIndex index(played);
    const ReferenceComparison c =
        compareWithReference(index, heardWith(played, pair.recording), heardWith(played, pair.reference));
    ASSERT_TRUE(c.recording.found);
    EXPECT_EQ(c.exactButForTheServer() && c.ownLossAtStart == 0 && c.ownLossAtEnd == 0, !pair.ours)
        << c.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReferenceComparisonTest,
    ::testing::Values(
        Pair{"bothIntact", {}, {}, false},
        Pair{"onlyTheReferenceMissedACycle", {}, {{Kind::silenceInPlace, 8192, cycle}}, false},
        Pair{"bothMissedACycleInPlace",
             {{Kind::silenceInPlace, 8192, cycle}},
             {{Kind::silenceInPlace, 8192, cycle}},
             false},
        Pair{"bothMissedACycleOneAddedOneInPlace",
             {{Kind::silenceAdded, 8192, cycle}},
             {{Kind::silenceInPlace, 8192, cycle}},
             false},
        Pair{"bothMissedACycleOneInPlaceOneAdded",
             {{Kind::silenceInPlace, 8192, cycle}},
             {{Kind::silenceAdded, 8192, cycle}},
             false},
        Pair{"bothMissedACycleOneCycleApart",
             {{Kind::silenceAdded, 8192 + cycle, cycle}},
             {{Kind::silenceInPlace, 8192, cycle}},
             false},
        Pair{"bothMissedSeveralCycles",
             {{Kind::silenceAdded, 4096, cycle}, {Kind::silenceInPlace, 20480, cycle}},
             {{Kind::silenceInPlace, 4096, cycle}, {Kind::silenceInPlace, 20480, cycle}},
             false},
        Pair{"bothGarbledAlike", {{Kind::garbled, 8192, cycle}}, {{Kind::garbled, 8192, cycle}}, false},
        Pair{"bothMissedTheStart", {{Kind::dropped, 0, cycle}}, {{Kind::dropped, 0, cycle}}, false},
        Pair{"bothMissedTheEnd",
             {{Kind::dropped, 40000 - cycle, cycle}},
             {{Kind::dropped, 40000 - cycle, cycle}},
             false},
        Pair{"ownDroppedBlock", {{Kind::dropped, 8192, cycle}}, {}, true},
        Pair{"ownAddedSilence", {{Kind::silenceAdded, 8192, cycle}}, {}, true},
        Pair{"ownSilenceInPlace", {{Kind::silenceInPlace, 8192, cycle}}, {}, true},
        Pair{"ownShiftedBlock", {{Kind::shifted, 8192, cycle}}, {}, true},
        Pair{"ownGarbledSamples", {{Kind::garbled, 8192, 3}}, {}, true},
        Pair{"ownOneBadFrame", {{Kind::garbled, 12345, 1}}, {}, true},
        Pair{"ownLostStart", {{Kind::dropped, 0, cycle}}, {}, true},
        Pair{"ownLostEnd", {{Kind::dropped, 40000 - cycle, cycle}}, {}, true},
        Pair{"ownFaultFarFromTheServers",
             {{Kind::silenceInPlace, 8192 + 8 * cycle, cycle}},
             {{Kind::silenceInPlace, 8192, cycle}},
             true},
        Pair{"ownDropLargerThanTheServersCycle",
             {{Kind::dropped, 8192, 4 * cycle}},
             {{Kind::silenceInPlace, 8192, cycle}},
             true},
        Pair{"ownGarbleWhereTheServerMissedACycle",
             {{Kind::garbled, 8192, cycle}},
             {{Kind::silenceInPlace, 8192, cycle}},
             true},
        Pair{"ownShiftWhereTheServerMissedACycle",
             {{Kind::shifted, 8192, cycle}},
             {{Kind::silenceInPlace, 8192, cycle}},
             true},
        Pair{"ownDropNextToTheServersMissedCycle",
             {{Kind::dropped, 8192 - 2 * cycle, cycle}, {Kind::silenceInPlace, 8192, cycle}},
             {{Kind::silenceInPlace, 8192, cycle}},
             true},
        Pair{"twoMissedCyclesWhereTheServerMissedOne",
             {{Kind::silenceInPlace, 8192, cycle}, {Kind::silenceAdded, 8192 + 3 * cycle, cycle}},
             {{Kind::silenceInPlace, 8192, cycle}},
             true}),
    [](const auto& param) { return std::string(param.param.name); });

// A player that moved from one output to another, with a reference on each:
// a fault that either shares is the server's; the move's own gap is ours.
TEST(ReferenceComparisonAcrossOutputs, AFaultEitherReferenceSharesIsTheServers)
{
    const Samples played = makeTestSignal(7, 40000);
    const SignalIndex index(played);
    const auto frame = [&](std::int64_t f) { return played.begin() + f * testChannels; };
    const Samples silence(20000 * testChannels, 0);

    // The first output heard the first half, the second the rest with a missed cycle.
    Samples first(frame(0), frame(20000));
    first.insert(first.end(), silence.begin(), silence.end());
    Samples second(silence);
    second.insert(second.end(), frame(20000), frame(30000));
    second.insert(second.end(), std::size_t(cycle * testChannels), 0);
    second.insert(second.end(), frame(30000 + cycle), played.end());
    // The recording lost 100 frames at the move and got the same missed cycle.
    Samples recorded(frame(0), frame(20000));
    recorded.insert(recorded.end(), frame(20100), frame(30000));
    recorded.insert(recorded.end(), std::size_t(cycle * testChannels), 0);
    recorded.insert(recorded.end(), frame(30000 + cycle), played.end());

    const ReferenceComparison both = compareWithReferences(index, recorded, {first, second});
    ASSERT_EQ(both.shared.size(), 1u) << both.describe();
    EXPECT_EQ(both.shared.front().playedFrame, 30000);
    EXPECT_EQ(both.ownFrames(), 100) << both.describe();
    EXPECT_EQ(both.ownLossAtStart, 0) << both.describe();
    EXPECT_EQ(both.ownLossAtEnd, 0) << both.describe();

    // Without the second output's reference, the missed cycle is ours too.
    const ReferenceComparison firstOnly = compareWithReference(index, recorded, first);
    EXPECT_EQ(firstOnly.ownFrames(), 100 + cycle) << firstOnly.describe();
}

} // namespace
} // namespace tambrel::testing
