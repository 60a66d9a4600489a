#pragma once

#include <cstdint>

namespace ecla {

// Scan codes of the sysop keys.
namespace SysopKey {
inline constexpr std::uint8_t alt_i = 23;
inline constexpr std::uint8_t alt_f = 33;
inline constexpr std::uint8_t alt_d = 32;
inline constexpr std::uint8_t alt_h = 35;
inline constexpr std::uint8_t alt_c = 46;
inline constexpr std::uint8_t up = 72;
inline constexpr std::uint8_t down = 80;
} // namespace SysopKey

// Acts on a sysop key given by its scan code; false when the scan code is not one of them.
bool handle_sysop_key(std::uint8_t scan);
void show_sysop_help();

} // namespace ecla
