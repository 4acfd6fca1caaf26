// Digital silence: every sample zero, which is what a sound server renders
// where nothing plays (a player's own quiet is seldom exactly that for long).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tambrel {

bool allSilent(std::span<const std::byte> data);
// Whole frames of `frameBytes` at the end of `data` that are all zero.
std::int64_t silentFramesAtEnd(std::span<const std::byte> data, std::size_t frameBytes);

} // namespace tambrel
