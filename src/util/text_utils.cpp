/*
 * Converts numbers to text and back and trims blanks, where only the space character counts as a
 * blank. The parse_int without an error position cannot tell its caller a failed parse from a real
 * 0. The trimming functions return views into the caller's text, which must outlive them.
 */
#include "util/text_utils.h"

#include <string>

namespace ecla {

pc::Text upper_string(std::string_view text) { return upper_string(pc::Text(text)); }

// Six characters hold the longest result, "-32768".
pc::ByteString<6> int_to_text(std::int16_t value) { return pc::ByteString<6>(std::to_string(value)); }

pc::ByteString<11> long_to_text(std::int32_t value) { return pc::ByteString<11>(std::to_string(value)); }

std::int32_t parse_int(std::string_view text, int& error_position)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    auto fail = [&](std::size_t at) {
        error_position = static_cast<int>(at + 1);
        return std::int32_t{0};
    };
    if (i == text.size()) return fail(i);
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
    }
    // The sign comes before the "$", so "-$10" gives -16.
    const bool hex = i < text.size() && text[i] == '$';
    if (hex) ++i;
    if (i == text.size()) return fail(i);
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return fail(i);
        value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
        // Testing after each digit keeps the 64-bit value from overflowing. "2147483648" fails at
        // position 10, while "-2147483648" passes.
        const std::uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
        if (value > limit) return fail(i);
    }
    error_position = 0;
    const auto bits = static_cast<std::uint32_t>(value);
    // Hexadecimal digits are a 32-bit pattern, so "$FFFFFFFF" gives -1. The magnitude is 64 bits
    // wide so that negating the lowest value cannot overflow.
    const auto magnitude =
        static_cast<std::int64_t>(hex ? static_cast<std::int32_t>(bits) : static_cast<std::int64_t>(value));
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::int32_t parse_int(std::string_view text)
{
    int error_position = 0;
    return parse_int(text, error_position);
}

std::string_view skip_blanks(std::string_view text)
{
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

std::string_view strip_blanks(std::string_view text)
{
    text = skip_blanks(text);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

} // namespace ecla
