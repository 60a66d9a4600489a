#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace host {

// The glyph the PC shows for each byte in code page 437, as a Unicode code point; 00h shows as a blank.
extern const std::array<char32_t, 256> cp437_glyphs;

inline char32_t cp437_glyph(std::uint8_t byte) { return cp437_glyphs[byte]; }

// The byte whose glyph is `code_point` among those that are not control codes (20h-7Eh, 80h-FFh), if any.
std::optional<std::uint8_t> cp437_byte(char32_t code_point);

} // namespace host
