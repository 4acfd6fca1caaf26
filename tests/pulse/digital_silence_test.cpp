// Digital silence at the end of a chunk, counted in whole frames: one
// non-zero byte anywhere in a frame makes it sound.
#include "platform/pulse/digital_silence.h"

#include <gtest/gtest.h>

#include <vector>

namespace tambrel {
namespace {

constexpr std::size_t frameBytes = 4;

TEST(DigitalSilence, CountsTheSilentFramesAtTheEnd)
{
    struct Case {
        const char* name;
        std::size_t frames;
        std::ptrdiff_t soundAt; // the byte that is not zero; -1: none
        std::int64_t silentAtEnd;
    };
    for (const Case& c :
         {Case{"all_silent", 1000, -1, 1000}, Case{"sound_in_the_last_frame", 1000, 3999, 0},
          Case{"sound_in_one_channel", 1000, 4 * 900 + 2, 99}, Case{"a_run_across_steps", 1000, 4 * 130, 869},
          Case{"sound_first", 1000, 0, 999}, Case{"empty", 0, -1, 0}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::byte> data(c.frames * frameBytes, std::byte{0});
        if (c.soundAt >= 0) data[static_cast<std::size_t>(c.soundAt)] = std::byte{1};
        EXPECT_EQ(silentFramesAtEnd(data, frameBytes), c.silentAtEnd);
        EXPECT_EQ(allSilent(data), c.soundAt < 0);
    }
}

} // namespace
} // namespace tambrel
