// Float to 16-bit conversion, and every input layout the capture delivers.
#include "platform/caf/sample_conversion.h"
#include "tests/writer/writer_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tambrel::testing {
namespace {

// One row of the conversion table: `in` must come out as exactly `out`. The name also becomes part
// of the generated test's name, so it has to be unique and made of letters, digits or underscores.
struct FloatCase {
    const char* name;
    float in;
    std::int16_t out;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FloatCase. Without it a failing row is printed as raw bytes.
void PrintTo(const FloatCase& c, std::ostream* os)
{
    *os << c.name;
}

class FloatToInt16 : public ::testing::TestWithParam<FloatCase> {};

// Both the scalar form and the buffer conversion (vectorised in blocks of
// eight, scalar for the rest; interleaved and stereo planar) agree.
TEST_P(FloatToInt16, ConvertsAtFullScale32768)
{
    const auto [name, in, out] = GetParam();
    EXPECT_EQ(caf::floatToInt16(in), out) << name;

    // 22 samples are 11 stereo frames. Neither number is a multiple of eight, so both the block
    // path and the scalar rest run. Since all samples are equal, the same bytes serve as
    // interleaved and as planar input; a mix-up of channels would not show here, but does in
    // InputLayouts.
    const std::vector<float> same(22, in);
    const Samples expected(same.size(), out);
    for (const bool interleaved : {true, false}) {
        // No row expects 99, so a sample the conversion failed to write shows up as a mismatch.
        Samples got(same.size(), 99);
        const AudioStreamDescription format{48000, 2, SampleFormat::float32, interleaved};
        caf::convertToInt16(std::as_bytes(std::span(same)), format, 11, 0, 11, got.data());
        EXPECT_EQ(got, expected) << name << (interleaved ? " interleaved" : " planar");
    }
}

// One 16-bit step. It is a power of two, so multiplying by it only shifts the exponent, and the
// half-step rows below are exact ties rather than values near one.
constexpr float lsb = 1.0f / 32768.0f;

// Ties go to the even neighbour: 2.5 steps give 2, where rounding half away from zero would give
// 3. Full scale is asymmetric: 1.0 scales to 32768, one past the largest 16-bit value, and clips,
// while -1.0 fits exactly.
INSTANTIATE_TEST_SUITE_P(
    Table, FloatToInt16,
    ::testing::Values(
        FloatCase{.name = "silence", .in = 0.0f, .out = 0},
        FloatCase{.name = "negativeZero", .in = -0.0f, .out = 0},
        FloatCase{.name = "plusFullScaleClipsTo32767", .in = 1.0f, .out = 32767},
        FloatCase{.name = "minusFullScale", .in = -1.0f, .out = -32768},
        FloatCase{.name = "largestBelowFullScale", .in = 32767 * lsb, .out = 32767},
        FloatCase{.name = "overPlusClips", .in = 1.5f, .out = 32767},
        FloatCase{.name = "overMinusClips", .in = -7.0f, .out = -32768},
        FloatCase{.name = "plusInfinity", .in = std::numeric_limits<float>::infinity(), .out = 32767},
        FloatCase{.name = "minusInfinity", .in = -std::numeric_limits<float>::infinity(), .out = -32768},
        FloatCase{.name = "nan", .in = std::numeric_limits<float>::quiet_NaN(), .out = 0},
        FloatCase{.name = "negativeNan", .in = -std::numeric_limits<float>::quiet_NaN(), .out = 0},
        FloatCase{.name = "half", .in = 0.5f, .out = 16384},
        FloatCase{.name = "minusQuarter", .in = -0.25f, .out = -8192},
        FloatCase{.name = "belowHalfStepRoundsDown", .in = 0.49f * lsb, .out = 0},
        FloatCase{.name = "aboveHalfStepRoundsUp", .in = 0.51f * lsb, .out = 1},
        FloatCase{.name = "negativeAboveHalfStep", .in = -0.51f * lsb, .out = -1},
        FloatCase{.name = "halfStepToEvenZero", .in = 0.5f * lsb, .out = 0},
        FloatCase{.name = "oneAndHalfToEvenTwo", .in = 1.5f * lsb, .out = 2},
        FloatCase{.name = "twoAndHalfToEvenTwo", .in = 2.5f * lsb, .out = 2},
        FloatCase{.name = "minusOneAndHalf", .in = -1.5f * lsb, .out = -2},
        FloatCase{.name = "nearFullScaleHalfStep", .in = 32766.5f * lsb, .out = 32766},
        FloatCase{.name = "denormal", .in = std::numeric_limits<float>::denorm_min(), .out = 0}),
    [](const auto& row) { return std::string(row.param.name); });

struct LayoutCase {
    Layout layout;
    int channels;
};

void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << layoutName(c.layout) << " " << c.channels;
}

class InputLayouts : public ::testing::TestWithParam<LayoutCase> {};

// Every layout, read from an offset into the buffer, yields the interleaved
// samples it was built from: exact 16-bit values pass through unchanged.
TEST_P(InputLayouts, ConvertAnyRangeToInterleavedInt16)
{
    const auto [layout, channels] = GetParam();
    // An odd length leaves a rest after blocks of eight for each channel count in the table: 301,
    // 602 and 903 samples leave 5, 2 and 7.
    const std::int64_t frames = 301;
    Samples source = pattern(1000, frames, channels);
    // Set before the buffer is built, so that the input and the expected samples both hold them.
    // Only the range starting at frame 0 reads them back.
    source[0] = -32768; // the extremes pass through too
    source[1] = 32767;
    OwnedBuffer b(source, channels, layout, makeTime(0, 48000));

    // The whole buffer, a stretch from its middle, and the last frame alone.
    for (auto [first, count] : {std::pair<std::int64_t, std::int64_t>{0, frames}, {37, 200}, {300, 1}}) {
        Samples out(std::size_t(count * channels), 99);
        // The total frame count is passed beside the range because planar input needs it to locate
        // the later channels.
        caf::convertToInt16(b.get().data, b.get().format, frames, first, count, out.data());
        // Frames become samples by the channel count: {37, 200} in stereo is samples 74 up to 474.
        const Samples expected(source.begin() + first * channels,
                               source.begin() + (first + count) * channels);
        EXPECT_EQ(out, expected) << "frames " << first << "+" << count;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InputLayouts,
                         ::testing::Values(LayoutCase{.layout = Layout::floatInterleaved, .channels = 2},
                                           LayoutCase{.layout = Layout::floatPlanar, .channels = 2},
                                           LayoutCase{.layout = Layout::int16Interleaved, .channels = 2},
                                           LayoutCase{.layout = Layout::int16Planar, .channels = 2},
                                           LayoutCase{.layout = Layout::floatPlanar, .channels = 3},
                                           LayoutCase{.layout = Layout::int16Interleaved, .channels = 1}),
                         [](const auto& row) {
                             // The channel count keeps the two floatPlanar rows apart, as
                             // GoogleTest refuses duplicate names.
                             return layoutName(row.param.layout) + "_" + std::to_string(row.param.channels) +
                                    "ch";
                         });

// Through the writer, float input including out-of-range values and NaN.
TEST(Conversion, WriterStoresConvertedFloatSamples)
{
    WriterRig rig;
    ASSERT_TRUE(rig.writer);
    const std::vector<float> in = {
        0.0f, -0.0f,      1.0f,        -1.0f, 1.25f, -3.0f, std::numeric_limits<float>::quiet_NaN(),
        0.5f, 1.5f * lsb, -0.51f * lsb};
    // The buffer only points at the samples in `in`, which must outlive its use.
    SampleBuffer b;
    b.presentationTimeStamp = makeTime(0, 48000);
    b.format = AudioStreamDescription{48000, 2, SampleFormat::float32, true};
    // Ten samples make five stereo frames; an odd number would lose the last sample.
    b.frameCount = std::int64_t(in.size() / 2);
    b.data = std::as_bytes(std::span(in));
    ASSERT_TRUE(rig.input->appendSampleBuffer(b));
    ASSERT_TRUE(rig.finish());
    EXPECT_EQ(fileSamples(rig.path), (Samples{0, 0, 32767, -32768, 32767, -32768, 0, 16384, 2, -1}));
}

} // namespace
} // namespace tambrel::testing
