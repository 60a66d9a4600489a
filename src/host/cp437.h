#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// The glyph the PC shows for each byte in code page 437, as a Unicode code point; 00h shows as a blank.
extern const std::array<char32_t, 256> cp437_glyphs;

inline char32_t cp437_glyph(std::uint8_t byte) { return cp437_glyphs[byte]; }

// Appends `code_point` as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// A line of code page 437 text as UTF-8 for a host terminal or log: control codes become "?".
std::string cp437_text_to_utf8(std::string_view text);

// The byte whose glyph is `code_point` among those that are not control codes (20h-7Eh, 80h-FFh), if any.
std::optional<std::uint8_t> cp437_byte(char32_t code_point);

} // namespace host
