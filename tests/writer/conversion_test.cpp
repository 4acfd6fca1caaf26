// Float to 16-bit conversion, and every input layout the capture delivers.
#include "platform/caf/sample_conversion.h"
#include "tests/writer/writer_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tambrel::testing {
namespace {

struct FloatCase {
    const char* name;
    float in;
    std::int16_t out;
};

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

    const std::vector<float> same(22, in);
    const Samples expected(same.size(), out);
    for (const bool interleaved : {true, false}) {
        Samples got(same.size(), 99);
        const AudioStreamDescription format{48000, 2, SampleFormat::float32, interleaved};
        caf::convertToInt16(std::as_bytes(std::span(same)), format, 11, 0, 11, got.data());
        EXPECT_EQ(got, expected) << name << (interleaved ? " interleaved" : " planar");
    }
}

constexpr float lsb = 1.0f / 32768.0f;

INSTANTIATE_TEST_SUITE_P(
    Table, FloatToInt16,
    ::testing::Values(
        FloatCase{"silence", 0.0f, 0}, FloatCase{"negativeZero", -0.0f, 0},
        FloatCase{"plusFullScaleClipsTo32767", 1.0f, 32767}, FloatCase{"minusFullScale", -1.0f, -32768},
        FloatCase{"largestBelowFullScale", 32767 * lsb, 32767}, FloatCase{"overPlusClips", 1.5f, 32767},
        FloatCase{"overMinusClips", -7.0f, -32768},
        FloatCase{"plusInfinity", std::numeric_limits<float>::infinity(), 32767},
        FloatCase{"minusInfinity", -std::numeric_limits<float>::infinity(), -32768},
        FloatCase{"nan", std::numeric_limits<float>::quiet_NaN(), 0},
        FloatCase{"negativeNan", -std::numeric_limits<float>::quiet_NaN(), 0}, FloatCase{"half", 0.5f, 16384},
        FloatCase{"minusQuarter", -0.25f, -8192}, FloatCase{"belowHalfStepRoundsDown", 0.49f * lsb, 0},
        FloatCase{"aboveHalfStepRoundsUp", 0.51f * lsb, 1},
        FloatCase{"negativeAboveHalfStep", -0.51f * lsb, -1}, FloatCase{"halfStepToEvenZero", 0.5f * lsb, 0},
        FloatCase{"oneAndHalfToEvenTwo", 1.5f * lsb, 2}, FloatCase{"twoAndHalfToEvenTwo", 2.5f * lsb, 2},
        FloatCase{"minusOneAndHalf", -1.5f * lsb, -2},
        FloatCase{"nearFullScaleHalfStep", 32766.5f * lsb, 32766},
        FloatCase{"denormal", std::numeric_limits<float>::denorm_min(), 0}),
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
    const std::int64_t frames = 301;
    Samples source = pattern(1000, frames, channels);
    source[0] = -32768; // the extremes pass through too
    source[1] = 32767;
    OwnedBuffer b(source, channels, layout, makeTime(0, 48000));

    for (auto [first, count] : {std::pair<std::int64_t, std::int64_t>{0, frames}, {37, 200}, {300, 1}}) {
        Samples out(std::size_t(count * channels), 99);
        caf::convertToInt16(b.get().data, b.get().format, frames, first, count, out.data());
        const Samples expected(source.begin() + first * channels,
                               source.begin() + (first + count) * channels);
        EXPECT_EQ(out, expected) << "frames " << first << "+" << count;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, InputLayouts,
    ::testing::Values(LayoutCase{Layout::floatInterleaved, 2}, LayoutCase{Layout::floatPlanar, 2},
                      LayoutCase{Layout::int16Interleaved, 2}, LayoutCase{Layout::int16Planar, 2},
                      LayoutCase{Layout::floatPlanar, 3}, LayoutCase{Layout::int16Interleaved, 1}),
    [](const auto& row) {
        return layoutName(row.param.layout) + "_" + std::to_string(row.param.channels) + "ch";
    });

// Through the writer, float input including out-of-range values and NaN.
TEST(Conversion, WriterStoresConvertedFloatSamples)
{
    WriterRig rig;
    ASSERT_TRUE(rig.writer);
    const std::vector<float> in = {
        0.0f, -0.0f,      1.0f,        -1.0f, 1.25f, -3.0f, std::numeric_limits<float>::quiet_NaN(),
        0.5f, 1.5f * lsb, -0.51f * lsb};
    SampleBuffer b;
    b.presentationTimeStamp = makeTime(0, 48000);
    b.format = AudioStreamDescription{48000, 2, SampleFormat::float32, true};
    b.frameCount = std::int64_t(in.size() / 2);
    b.data = std::as_bytes(std::span(in));
    ASSERT_TRUE(rig.input->appendSampleBuffer(b));
    ASSERT_TRUE(rig.finish());
    EXPECT_EQ(fileSamples(rig.path), (Samples{0, 0, 32767, -32768, 32767, -32768, 0, 16384, 2, -1}));
}

} // namespace
} // namespace tambrel::testing
