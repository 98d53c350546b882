#pragma once

// The kit's colours the icon is drawn in, as 0xRRGGBB; the kit's tests check them against its tokens.

#include <cstdint>

namespace icon_maker {

inline constexpr std::uint32_t BG = 0x0B0B0D;
inline constexpr std::uint32_t CARD = 0x16151A;
inline constexpr std::uint32_t BRASS = 0xB59468;
inline constexpr std::uint32_t BRASS_EDGE = 0x6B5A39;
inline constexpr std::uint32_t ACCENT = 0x6E1423;
inline constexpr std::uint32_t ACCENT_2 = 0x8A2030;

} // namespace icon_maker
