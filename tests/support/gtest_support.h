// Starting a sound server from a test body: a machine that cannot start one
// skips the test with the reason; on CI, where everything is installed, the
// test fails instead.
#pragma once

#include "tests/support/sound_server.h"

#include <gtest/gtest.h>

#define TAMBREL_START_SOUND_SERVER(var, kind, ...)                                                           \
    auto var##Started = ::tambrel::testing::SoundServer::start(kind __VA_OPT__(, ) __VA_ARGS__);             \
    if (!var##Started) {                                                                                     \
        if (::tambrel::testing::everythingMustRun())                                                         \
            GTEST_FAIL() << "cannot start " << ::tambrel::testing::nameOf(kind) << ": "                      \
                         << var##Started.error().description;                                                \
        GTEST_SKIP() << "cannot start " << ::tambrel::testing::nameOf(kind) << ": "                          \
                     << var##Started.error().description;                                                    \
    }                                                                                                        \
    std::unique_ptr<::tambrel::testing::SoundServer> var = std::move(*var##Started)

namespace tambrel::testing {
// Keeps test listings readable: "pulseaudio", not the enum's bytes.
inline void PrintTo(ServerKind kind, std::ostream* out)
{
    *out << nameOf(kind);
}
} // namespace tambrel::testing

// Prints a server kind as a test-name suffix.
struct ServerKindName {
    std::string operator()(const ::testing::TestParamInfo<::tambrel::testing::ServerKind>& info) const
    {
        return ::tambrel::testing::nameOf(info.param);
    }
};
