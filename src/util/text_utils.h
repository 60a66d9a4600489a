#pragma once

#include <cstdint>
#include <string_view>

#include "pc/dos/byte_string.h"

namespace ecla {

// "a"-"z" turned to "A"-"Z"; every other byte, accented letters included, unchanged.
template <std::size_t Cap>
pc::ByteString<Cap> upper_string(const pc::ByteString<Cap>& text)
{
    pc::ByteString<Cap> out = text;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
    return out;
}
pc::Text upper_string(std::string_view text);

// Decimal text of a signed 16-bit number: "-" when negative, no leading blanks or zeros.
pc::ByteString<6> int_to_text(std::int16_t value);
// The same for wider values (unsigned 16-bit fields, 32-bit counts).
pc::ByteString<11> long_to_text(std::int32_t value);

// The one text-to-number conversion: leading blanks skipped, then an optional sign and decimal
// digits, or "$" and hexadecimal digits, computed in 32 bits. Anything else (a trailing blank
// included), an empty text or a value beyond 32 bits gives 0; `error_position` is then the 1-based
// position of the character where reading failed, 0 on success.
std::int32_t parse_int(std::string_view text, int& error_position);
std::int32_t parse_int(std::string_view text);

// The text without its leading blanks; without blanks at either end.
std::string_view skip_blanks(std::string_view text);
std::string_view strip_blanks(std::string_view text);

// The low bits a narrower field keeps of a wider value.
inline std::uint8_t low_8(std::int64_t value) { return static_cast<std::uint8_t>(value & 0xFF); }
inline std::uint16_t low_16(std::int64_t value) { return static_cast<std::uint16_t>(value & 0xFFFF); }
inline std::int16_t low_16_signed(std::int64_t value) { return static_cast<std::int16_t>(low_16(value)); }

} // namespace ecla
