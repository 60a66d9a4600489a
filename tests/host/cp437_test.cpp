/*
 * Checks the byte-to-glyph mapping over its whole range, against a literal list, the C library's
 * converter and wcwidth. Bytes from 0x20 up, apart from 0x7F, can be compared with iconv, while
 * the pictures of the control bytes are spelled out by hand. The last test runs glyphs back
 * through the reverse mapping, which covers fewer bytes than the forward one.
 */
#include <gtest/gtest.h>

#include <iconv.h>

#include <clocale>
#include <cwchar>
#include <set>
#include <string>

#include "host/cp437.h"

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// What the C library's own IBM437 converter makes of a byte, as a UTF-32 code point.
char32_t iconv_glyph(std::uint8_t byte)
{
    // The explicit little-endian form writes no byte order mark, so one input byte gives exactly
    // four output bytes. Every failure returns 0.
    iconv_t cd = iconv_open("UTF-32LE", "IBM437");
    if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
    char in[1] = {static_cast<char>(byte)};
    unsigned char out[4] = {};
    char* in_p = in;
    char* out_p = reinterpret_cast<char*>(out);
    std::size_t in_left = 1, out_left = 4;
    const std::size_t done = iconv(cd, &in_p, &in_left, &out_p, &out_left);
    iconv_close(cd);
    if (done == static_cast<std::size_t>(-1) || out_left != 0) return 0;
    // Byte 0x82 gives E9 00 00 00, hence U+00E9. The top byte is made unsigned first because
    // shifting it into an int's sign bit could overflow.
    return static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | static_cast<unsigned>(out[3]) << 24);
}

} // namespace

TEST(Cp437, EveryByteHasADistinctPrintableGlyphAndNulShowsBlank)
{
    std::set<char32_t> seen;
    for (int byte = 0; byte < 256; ++byte) {
        const char32_t glyph = host::cp437_glyph(static_cast<std::uint8_t>(byte));
        EXPECT_FALSE(is_control(glyph)) << "byte " << byte;
        EXPECT_FALSE(glyph >= 0xD800 && glyph <= 0xDFFF) << "byte " << byte;
        // Byte 0 shares the blank with 0x20, so it stays out of the set and 255 distinct glyphs
        // remain.
        if (byte != 0) {
            EXPECT_TRUE(seen.insert(glyph).second) << "byte " << byte << " repeats a glyph";
        }
    }
    EXPECT_EQ(seen.size(), 255u);
    EXPECT_EQ(host::cp437_glyph(0x00), U' ');
}

TEST(Cp437, GraphicGlyphsOfTheControlBytes)
{
    const std::u32string low = U"☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼";
    // Guards the indexing below: byte 0x1B reads low[26], the left arrow.
    ASSERT_EQ(low.size(), 31u);
    for (int byte = 1; byte < 0x20; ++byte)
        EXPECT_EQ(host::cp437_glyph(static_cast<std::uint8_t>(byte)), low[static_cast<std::size_t>(byte - 1)])
            << "byte " << byte;
    EXPECT_EQ(host::cp437_glyph(0x7F), U'⌂');
}

TEST(Cp437, PrintableBytesAgreeWithTheSystemConverter)
{
    ASSERT_NE(iconv_glyph(0x41), 0u) << "the C library has no IBM437 converter";
    for (int byte = 0x20; byte < 0x100; ++byte) {
        if (byte == 0x7F) continue;
        EXPECT_EQ(host::cp437_glyph(static_cast<std::uint8_t>(byte)), iconv_glyph(static_cast<std::uint8_t>(byte)))
            << "byte " << byte;
    }
}

TEST(Cp437, EveryGlyphTakesOneTerminalCell)
{
    // Copied because a later setlocale may overwrite the returned string.
    const std::string previous = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    for (int byte = 0; byte < 256; ++byte)
        EXPECT_EQ(wcwidth(static_cast<wchar_t>(host::cp437_glyph(static_cast<std::uint8_t>(byte)))), 1)
            << "byte " << byte;
    std::setlocale(LC_CTYPE, previous.c_str());
}

TEST(Cp437, GlyphsMapBackOnlyToBytesThatAreNotControlCodes)
{
    // Starts at 1 because the blank of byte 0 maps back to 0x20.
    for (int byte = 1; byte < 256; ++byte) {
        const auto back = host::cp437_byte(host::cp437_glyph(static_cast<std::uint8_t>(byte)));
        if (byte < 0x20 || byte == 0x7F) {
            EXPECT_FALSE(back.has_value()) << "byte " << byte;
        } else {
            ASSERT_TRUE(back.has_value()) << "byte " << byte;
            EXPECT_EQ(*back, byte);
        }
    }
    EXPECT_FALSE(host::cp437_byte(U'€').has_value());
    EXPECT_FALSE(host::cp437_byte(0x1B).has_value());
}
