/*
 * Feeds terminal input to host::KeyDecoder and checks the keys that come out: one byte for a plain
 * key, or a 0 followed by a scan code for an extended one. The decoder keeps an unfinished
 * sequence between calls, and a lone ESC is settled only by later bytes or by time. Time is an
 * argument in milliseconds, so the tests step over the wait without sleeping. Table rows each use
 * a fresh decoder through decode(); the other tests drive feed, flush_pending and reset directly.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "host/screen/key_decoder.h"

namespace {

using namespace std::string_literals;

// One row of the table: raw terminal input and the key bytes it must give. Literals are split
// after some escapes, as in "\x1b" "c", because c is a hex digit and would become part of the
// escape.
struct KeyCase {
    const char* name;
    std::string input;
    std::string expected;
};

// Makes key bytes readable in failure messages. Escaping the backslash too means that two
// different strings can never print alike.
std::string printable(const std::string& bytes)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const KeyCase& c)
{
    return os << c.name << ": \"" << printable(c.input) << "\" -> \"" << printable(c.expected) << "\"";
}

// An extended key: ext(72) is the two bytes 0 and 72, the up arrow. The s suffix matters, since
// "\0" as a plain literal would convert to an empty string and lose the prefix. Codes above 127,
// such as 133 for F11, still fit in the one byte that the cast keeps.
std::string ext(int scan) { return "\0"s + static_cast<char>(scan); }

// Feeds the input in one chunk and lets any pending ESC time out.
std::string decode(const std::string& input)
{
    host::KeyDecoder decoder;
    std::string keys;
    decoder.feed(input, 1000, keys);
    // This is the earliest moment at which a waiting ESC may be given. What the wait yields
    // depends on the state: ESC alone gives the escape key and ESC O gives Alt-O, while an
    // unfinished ESC [ gives nothing.
    decoder.flush_pending(1000 + host::KeyDecoder::escape_wait_ms, keys);
    return keys;
}

class KeyDecoderTable : public testing::TestWithParam<KeyCase> {};

// Many rows end in x to show that a rejected sequence is swallowed whole and decoding resumes
// right behind it. A new ESC abandons a started sequence: ESC [ 1 ESC [ B gives just the down
// arrow. After a bare ESC it does not, so ESC ESC [ A gives escape and then up. UTF-8 characters
// become one byte of the PC code page, for instance 0xc3 0xa9 to 0x82, or vanish if they have no
// such byte or one that would read as a control key.
TEST_P(KeyDecoderTable, Decodes)
{
    const KeyCase& c = GetParam();
    EXPECT_EQ(printable(decode(c.input)), printable(c.expected));
}

// clang-format off
const KeyCase key_cases[] = {
    {"printable", "aZ~ 09!", "aZ~ 09!"},
    {"enter", "\r", "\r"},
    {"line_feed_is_enter", "\n", "\r"},
    {"backspace", "\x08", "\x08"},
    {"delete_is_backspace", "\x7f", "\x08"},
    {"tab", "\t", "\t"},
    {"ctrl_letters", "\x01\x1a", "\x01\x1a"},
    {"ctrl_at", "\0"s, ext(3)},
    {"escape_alone", "\x1b", "\x1b"},
    {"escape_twice", "\x1b\x1b", "\x1b\x1b"},
    {"escape_then_arrow", "\x1b\x1b[A", "\x1b" + ext(72)},
    {"alt_c", "\x1b" "c", ext(46)},
    {"alt_i", "\x1bi", ext(23)},
    {"alt_f", "\x1b" "f", ext(33)},
    {"alt_d", "\x1b" "d", ext(32)},
    {"alt_h", "\x1bh", ext(35)},
    {"alt_shift_c", "\x1b" "C", ext(46)},
    {"alt_q_z_m", "\x1bq\x1bz\x1bm", ext(16) + ext(44) + ext(50)},
    {"alt_1_alt_0", "\x1b" "1\x1b" "0", ext(120) + ext(129)},
    {"alt_o_alone", "\x1bO", ext(24)},
    {"alt_o_then_enter", "\x1bO\r", ext(24) + "\r"},
    {"up_csi", "\x1b[A", ext(72)},
    {"down_csi", "\x1b[B", ext(80)},
    {"right_csi", "\x1b[C", ext(77)},
    {"left_csi", "\x1b[D", ext(75)},
    {"up_ss3", "\x1bOA", ext(72)},
    {"down_ss3", "\x1bOB", ext(80)},
    {"right_ss3", "\x1bOC", ext(77)},
    {"left_ss3", "\x1bOD", ext(75)},
    {"ctrl_up", "\x1b[1;5A", ext(72)},
    {"shift_left", "\x1b[1;2D", ext(75)},
    {"ss3_modified_right", "\x1bO5C", ext(77)},
    {"home_forms", "\x1b[H\x1bOH\x1b[1~\x1b[7~\x1b[1;5H", ext(71) + ext(71) + ext(71) + ext(71) + ext(71)},
    {"end_forms", "\x1b[F\x1bOF\x1b[4~\x1b[8~", ext(79) + ext(79) + ext(79) + ext(79)},
    {"page_up", "\x1b[5~", ext(73)},
    {"page_down", "\x1b[6~", ext(81)},
    {"ctrl_page_down", "\x1b[6;5~", ext(81)},
    {"insert", "\x1b[2~", ext(82)},
    {"delete", "\x1b[3~", ext(83)},
    {"rxvt_modified", "\x1b[3^\x1b[5$\x1b[2@", ext(83) + ext(73) + ext(82)},
    {"f1_f4_ss3", "\x1bOP\x1bOQ\x1bOR\x1bOS", ext(59) + ext(60) + ext(61) + ext(62)},
    {"f1_f4_vt220", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~", ext(59) + ext(60) + ext(61) + ext(62)},
    {"f1_f5_linux", "\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E", ext(59) + ext(60) + ext(61) + ext(62) + ext(63)},
    {"f1_f4_modified", "\x1b[1;2P\x1b[1;5S\x1bO2Q", ext(59) + ext(62) + ext(60)},
    {"f5_f10", "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~",
     ext(63) + ext(64) + ext(65) + ext(66) + ext(67) + ext(68)},
    {"f11_f12", "\x1b[23~\x1b[24~\x1b[24;2~", ext(133) + ext(134) + ext(134)},
    {"shift_tab", "\x1b[Z", ext(15)},
    {"keypad_application", "\x1bOM\x1bOp\x1bOy\x1bOk\x1bOX", "\r09+="},
    {"keys_between_text", "a\x1b[Ab\x1bOPc", "a" + ext(72) + "b" + ext(59) + "c"},
    {"unknown_tilde_number", "\x1b[99~x", "x"},
    {"device_attributes_reply", "\x1b[?1;2cx", "x"},
    {"too_many_parameters", "\x1b[1;2;3;4;5Ax", "x"},
    {"cursor_with_count", "\x1b[3Ax", "x"},
    {"keypad_centre", "\x1b[Ex\x1bOEy\x1b[Gz", "xyz"},
    {"linux_bracket_unknown", "\x1b[[Zx", "x"},
    {"bracketed_paste_marker", "\x1b[200~x", "x"},
    {"mouse_report", "\x1b[<0;12;5Mx", "x"},
    {"intermediate_byte", "\x1b[1 qx", "x"},
    {"subparameters", "\x1b[1:5Ax", "x"},
    {"alt_symbol", "\x1b%x", "x"},
    {"alt_enter", "\x1b\rx", "x"},
    {"bare_csi", "\x1b[", ""},
    {"unfinished_parameters", "\x1b[1;5", ""},
    {"unknown_ss3", "\x1bOzx", "x"},
    {"sequence_broken_by_control", "\x1b[1\x01", "\x01"},
    {"sequence_broken_by_escape", "\x1b[1\x1b[B", ext(80)},
    {"very_long_sequence", "\x1b[" + std::string(200, '1') + "Ax", "x"},
    {"utf8_e_acute", "\xc3\xa9", "\x82"},
    {"utf8_c_cedilla_a_grave", "\xc3\xa7\xc3\xa0", "\x87\x85"},
    {"utf8_half", "\xc2\xbd", "\xab"},
    {"utf8_no_break_space", "\xc2\xa0", "\xff"},
    {"utf8_shade", "\xe2\x96\x91", "\xb0"},
    {"utf8_euro_dropped", "\xe2\x82\xac" "x", "x"},
    {"utf8_smiley_glyph_dropped", "\xe2\x98\xba" "x", "x"},
    {"utf8_left_arrow_glyph_dropped", "\xe2\x86\x90" "x", "x"},
    {"utf8_four_bytes_dropped", "\xf0\x9f\x98\x80" "x", "x"},
    {"utf8_c1_dropped", "\xc2\x9b" "x", "x"},
    {"utf8_truncated", "\xc3" "A", "A"},
    {"utf8_overlong", "\xc1\x81\xc0\xaf\xe0\x80\xaf" "x", "x"},
    {"utf8_surrogate", "\xed\xa0\x80" "x", "x"},
    {"utf8_stray_continuation", "\xa9\xbf" "x", "x"},
    {"utf8_invalid_leads", "\xf5\xff\xfe" "x", "x"},
    {"alt_with_utf8", "\x1b\xc3\xa9", "\x82"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Keys, KeyDecoderTable, testing::ValuesIn(key_cases),
                         [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(KeyDecoder, LoneEscapeWaitsBeforeBecomingTheEscapeKey)
{
    host::KeyDecoder decoder;
    std::string keys;
    decoder.feed("\x1b", 1000, keys);
    // One millisecond short of the limit the ESC must still be held, because it could yet begin a
    // sequence.
    decoder.flush_pending(1000 + host::KeyDecoder::escape_wait_ms - 1, keys);
    EXPECT_EQ(keys, "");
    EXPECT_TRUE(decoder.pending());
    // The limit itself already counts as expired.
    decoder.flush_pending(1000 + host::KeyDecoder::escape_wait_ms, keys);
    EXPECT_EQ(keys, "\x1b");
    EXPECT_FALSE(decoder.pending());
}

// Sequences are cut at awkward places, within the parameters of an arrow key, between ESC and its
// letter, and inside a two-byte UTF-8 character. The longest gap between two chunks is 40 ms,
// which has to be within the wait.
TEST(KeyDecoder, BytesArrivingWithinTheWaitCompleteTheSequence)
{
    host::KeyDecoder decoder;
    std::string keys;
    decoder.feed("\x1b", 0, keys);
    decoder.feed("[", 20, keys);
    decoder.feed("1;5", 40, keys);
    decoder.feed("A", 80, keys);
    decoder.feed("\x1b", 100, keys);
    decoder.feed("c", 140, keys);
    decoder.feed("\xc3", 150, keys);
    decoder.feed("\xa9", 160, keys);
    EXPECT_EQ(printable(keys), printable(ext(72) + ext(46) + "\x82"));
}

// flush_pending is never called here, so feed itself must settle an expired sequence before it
// looks at the new bytes. The first ESC becomes the escape key and c stays a plain letter. The
// expired ESC [ yields nothing, which leaves A as plain text too.
TEST(KeyDecoder, ALetterAfterTheWaitIsNotAnAltKey)
{
    host::KeyDecoder decoder;
    std::string keys;
    decoder.feed("\x1b", 0, keys);
    decoder.feed("c", host::KeyDecoder::escape_wait_ms, keys);
    decoder.feed("\x1b[", 100, keys);
    decoder.feed("A", 100 + host::KeyDecoder::escape_wait_ms, keys);
    EXPECT_EQ(keys, "\x1b"
                    "cA");
}

TEST(KeyDecoder, ResetForgetsAnUnfinishedSequence)
{
    host::KeyDecoder decoder;
    std::string keys;
    decoder.feed("\x1b[1", 0, keys);
    // Without the reset, the A one millisecond later would complete the sequence ESC [ 1 A instead
    // of being typed.
    decoder.reset();
    decoder.feed("A", 1, keys);
    EXPECT_EQ(keys, "A");
}

// Whatever arrives, every 0 the decoder gives is followed by the scan code of a key it knows.
TEST(KeyDecoder, RandomInputGivesOnlyWellFormedKeys)
{
    // Codes outside the ranges below: 3 is Ctrl-@, 15 is Shift-Tab, 133 and 134 are F11 and F12,
    // and the others are the cursor and editing keys.
    std::set<int> scans = {3, 15, 71, 72, 73, 75, 77, 79, 80, 81, 82, 83, 133, 134};
    // Runs from Alt-Q at 16 to Alt-M at 50. The range also takes in codes between the letter rows,
    // so it is somewhat wider than the set of letters.
    for (int s = 16; s <= 50; ++s) scans.insert(s);
    // F1 to F10.
    for (int s = 59; s <= 68; ++s) scans.insert(s);
    // Alt with the digits 1 to 9 and then 0.
    for (int s = 120; s <= 129; ++s) scans.insert(s);
    // The engine's numbers are fixed by the C++ standard and are reduced with % instead of a
    // distribution, so a failure can be repeated with any standard library.
    std::mt19937 random(4711);
    // ESC appears three times and [ twice to make sequences common. Pieces of UTF-8 characters are
    // included so that some get cut short or mixed with escapes.
    const std::string alphabet = "\x1b\x1b\x1b[[O;0123456789~ABCDPZHF^$@a\r\x7f\xc3\xa9\xe2\x96\x00\xff"s;
    host::KeyDecoder decoder;
    // Keys from all chunks collect in one string, which is checked as a whole after the loop.
    std::string keys;
    std::int64_t now = 0;
    for (int chunk = 0; chunk < 20000; ++chunk) {
        std::string bytes;
        // Lengths run from 0 to 7, so empty chunks occur, where just the time moves on.
        const int length = static_cast<int>(random() % 8);
        for (int i = 0; i < length; ++i)
            bytes += random() % 4 == 0 ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
        now += static_cast<std::int64_t>(random() % 80);
        decoder.feed(bytes, now, keys);
        // The flush may use a time up to 79 ms ahead of `now`, so the next feed can carry an
        // earlier time than this call did. The decoder has to cope with that.
        if (random() % 3 == 0) decoder.flush_pending(now + static_cast<std::int64_t>(random() % 80), keys);
    }
    // Settles whatever the last chunk left waiting, so the string ends on a complete key.
    decoder.flush_pending(now + 1000, keys);
    ASSERT_FALSE(keys.empty());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] != '\0') continue;
        // A 0 at the very end would be a prefix without its scan code.
        ASSERT_LT(i + 1, keys.size());
        EXPECT_TRUE(scans.count(static_cast<unsigned char>(keys[i + 1])))
            << "scan " << int(static_cast<unsigned char>(keys[i + 1]));
        // Steps over the scan code so that it is not examined as a key of its own.
        ++i;
    }
}

} // namespace
