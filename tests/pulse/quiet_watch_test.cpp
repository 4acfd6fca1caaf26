// When silence in the recording calls for a new look at the default output:
// soon after it starts, less and less often while it lasts, and not at every
// short pause of a conversation.
#include "platform/pulse/quiet_watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tambrel {
namespace {

constexpr std::int64_t rate = 48000;
constexpr std::size_t frameBytes = 4;
constexpr std::int64_t chunkFrames = rate / 100; // 10 ms

// busySilence: silence while the follower cannot look (a move of its own).
enum class Kind { sound, silence, hole, oneSample, busySilence };

struct Stretch {
    Kind kind;
    std::int64_t milliseconds;
};

struct QuietCase {
    const char* name;
    std::vector<Stretch> script;
    std::vector<std::int64_t> looksAtMs; // where a chunk that called for a look ends
};

class QuietWatchTest : public ::testing::TestWithParam<QuietCase> {};

TEST_P(QuietWatchTest, LooksWhereTheSilenceCallsForIt)
{
    QuietWatch watch(rate, frameBytes);
    const std::vector<std::byte> silence(chunkFrames * frameBytes);
    std::vector<std::byte> sound(chunkFrames * frameBytes, std::byte{0x11});
    // Sound in the chunk's last byte only: all of a chunk is looked at.
    std::vector<std::byte> oneSample(silence);
    oneSample.back() = std::byte{1};

    std::vector<std::int64_t> looks;
    std::int64_t at = 0;
    for (const Stretch& stretch : GetParam().script) {
        for (std::int64_t ms = 0; ms < stretch.milliseconds; ms += 10) {
            const void* data = stretch.kind == Kind::sound       ? sound.data()
                               : stretch.kind == Kind::oneSample ? oneSample.data()
                               : stretch.kind == Kind::silence || stretch.kind == Kind::busySilence
                                   ? silence.data()
                                   : nullptr;
            at += 10;
            if (watch.heard(data, chunkFrames) && stretch.kind != Kind::busySilence) {
                watch.looked();
                looks.push_back(at);
            }
        }
    }
    EXPECT_EQ(looks, GetParam().looksAtMs);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, QuietWatchTest,
    ::testing::Values(
        // A player moved away: a look at 100 ms, then 1 s, 4 s, 16 s, 64 s apart.
        QuietCase{"PlayerLeft",
                  {{Kind::sound, 1000}, {Kind::silence, 160'000}},
                  {1100, 2100, 6100, 22100, 86100, 150100}},
        // Nothing playing from the start.
        QuietCase{"SilentFromTheStart", {{Kind::silence, 6000}}, {100, 1100, 5100}},
        // Pauses of a conversation: the second, 2 s after the first look, is
        // looked at only once it has lasted past a second.
        QuietCase{"PausesCloseTogether",
                  {{Kind::sound, 1000},
                   {Kind::silence, 300},
                   {Kind::sound, 2000},
                   {Kind::silence, 300},
                   {Kind::sound, 2000},
                   {Kind::silence, 1500}},
                  {1100, 6700}},
        // A look due while the follower was busy with a move of its own is
        // no look: it holds back no later stretch's first, and once the
        // follower is free it is taken.
        QuietCase{"DueWhileBusy",
                  {{Kind::sound, 1000},
                   {Kind::busySilence, 300},
                   {Kind::sound, 2000},
                   {Kind::silence, 300},
                   {Kind::sound, 1000},
                   {Kind::busySilence, 1300},
                   {Kind::silence, 200}},
                  {3400, 5910}},
        // Pauses far apart are each looked at.
        QuietCase{"PausesFarApart",
                  {{Kind::sound, 1000}, {Kind::silence, 200}, {Kind::sound, 6000}, {Kind::silence, 200}},
                  {1100, 7300}},
        // A hole is as silent as silence; one sample of sound is sound.
        QuietCase{"HolesAndASample",
                  {{Kind::sound, 1000}, {Kind::hole, 200}, {Kind::oneSample, 6000}, {Kind::silence, 200}},
                  {1100, 7300}}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace tambrel
