/*
 * Checks the translation between a caller's terminal and a door that works in CP437 bytes. Tables
 * drive CallerInput and CallerOutput alone, feeding one object chunk by chunk so that state
 * carried between reads and writes is covered, and a further table checks which terminal types
 * count as UTF-8. The last tests put a TranslatingLine around a scripted caller and follow bytes
 * both ways, including the time when the character set still depends on the terminal's answer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "caller_line.h"
#include "host/caller_translation.h"
#include "host/translating_line.h"
#include "test_pc.h"

using namespace std::string_literals;
using testing_pc::printable;

namespace {

struct InputCase {
    const char* name;
    // Each element is passed to take() separately, so splitting a sequence over two elements tests
    // what is kept between reads.
    std::vector<std::string> reads; // what the caller's end gives, read by read
    std::string typed;              // what the door gets
    bool utf8 = false;
    // On unless a case turns it off: 0x7f then reaches the door as backspace, 0x08.
    bool del_as_backspace = true;
};

std::ostream& operator<<(std::ostream& os, const InputCase& c) { return os << c.name; }

class CallerInputTable : public testing::TestWithParam<InputCase> {};

TEST_P(CallerInputTable, GivesWhatTheDoorExpects)
{
    const InputCase& c = GetParam();
    host::CallerInput input(c.del_as_backspace);
    input.set_utf8(c.utf8);
    std::string typed;
    for (const std::string& chunk : c.reads) {
        // take() appends to typed, so the size before the call is needed to measure what this
        // chunk alone added.
        const std::size_t before = typed.size();
        input.take(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size(), typed);
        EXPECT_LE(typed.size() - before, chunk.size()) << "never more bytes than it was given";
    }
    // Both sides go through printable so that control and high bytes can be read in a failure
    // message.
    EXPECT_EQ(printable(typed), printable(c.typed));
}

// Every Enter becomes one CR: CR LF and CR NUL lose their second byte even when it comes in the
// next read, while a bare LF turns into CR. In UTF-8, a character CP437 lacks or a broken sequence
// gives "?", one for the whole sequence where it hangs together: the three bytes of the surrogate
// give a single mark. A byte that cuts a sequence short is still read itself, so c3 c3 a9 gives
// "?" and then 0x82. Strings with a NUL need the s suffix, or they would end there.
const InputCase input_cases[] = {
    {"cr", {"ab\r"}, "ab\r"},
    {"cr_lf", {"ab\r\ncd\r\n"}, "ab\rcd\r"},
    {"cr_nul", {"ab\r\0cd"s}, "ab\rcd"},
    {"bare_lf", {"ab\ncd\n"}, "ab\rcd\r"},
    {"lf_lf_is_two_enters", {"\n\n"}, "\r\r"},
    {"cr_cr_is_two_enters", {"\r\r\n"}, "\r\r"},
    {"cr_and_lf_split_across_reads", {"ab\r", "\ncd"}, "ab\rcd"},
    {"cr_and_nul_split_across_reads", {"\r", "\0"s, "x"}, "\rx"},
    {"nul_alone_passes", {"a\0b"s}, "a\0b"s},
    {"del_as_backspace",
     {"ab\x7f"
      "c"},
     "ab\bc"},
    {"del_kept",
     {"ab\x7f"
      "c"},
     "ab\x7f"
     "c",
     false,
     false},
    {"cp437_bytes_pass", {"\x82\x85\xff\x1b[A"}, "\x82\x85\xff\x1b[A"},
    {"utf8_accents", {"\xc3\xa9\xc3\xa0"}, "\x82\x85", true},
    {"utf8_box_drawing", {"\xe2\x94\x80\xe2\x95\x90"}, "\xc4\xcd", true},
    {"utf8_no_break_space", {"\xc2\xa0"}, "\xff", true},
    {"utf8_split_across_reads", {"a\xe2", "\x94", "\x80z"}, "a\xc4z", true},
    {"utf8_missing_from_cp437", {"\xe2\x82\xac!"}, "?!", true},
    {"utf8_emoji", {"\xf0\x9f\x98\x80."}, "?.", true},
    {"utf8_low_glyph_is_no_control", {"\xe2\x98\xba"}, "?", true},
    {"utf8_lone_continuation", {"\x80x"}, "?x", true},
    {"utf8_cut_by_ascii",
     {"\xc3"
      "a"},
     "?a",
     true},
    {"utf8_cut_by_lead", {"\xc3\xc3\xa9"}, "?\x82", true},
    {"utf8_overlong", {"\xc0\xaf\xe0\x80\xaf"}, "???", true},
    {"utf8_surrogate", {"\xed\xa0\x80"}, "?", true},
    {"utf8_beyond_unicode", {"\xf4\x90\x80\x80\xf8"}, "??", true},
    {"utf8_enter_and_del", {"\r\n\x7f"}, "\r\b", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, CallerInputTable, testing::ValuesIn(input_cases),
                         [](const testing::TestParamInfo<InputCase>& info) { return std::string(info.param.name); });

struct OutputCase {
    const char* name;
    std::vector<std::string> writes;
    std::string wire;
};

std::ostream& operator<<(std::ostream& os, const OutputCase& c) { return os << c.name; }

class CallerOutputTable : public testing::TestWithParam<OutputCase> {};

TEST_P(CallerOutputTable, GivesTheTerminalUtf8)
{
    const OutputCase& c = GetParam();
    // One object serves all the chunks, as it must remember an escape sequence that a write left
    // unfinished.
    host::CallerOutput output;
    std::string wire;
    for (const std::string& chunk : c.writes)
        output.give(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size(), wire);
    EXPECT_EQ(printable(wire), printable(c.wire));
}

// Inside an escape sequence bytes pass as they are, and translation resumes after its last letter:
// in the split cursor case the "f" ends the sequence, so 0xb3 becomes a box line. A high byte also
// ends an unfinished sequence and is translated. Form feed is replaced by clear screen and cursor
// home, since a terminal would not clear on it. Adjacent literals such as "\x0c" "b" are kept
// apart because a hex escape would otherwise take in the letter.
const OutputCase output_cases[] = {
    {"ascii", {"Salut!"}, "Salut!"},
    {"accents", {"\x85 \x82"}, "\xc3\xa0 \xc3\xa9"},
    {"box", {"\xda\xc4\xbf\xb3"}, "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90\xe2\x94\x82"},
    {"controls_stay", {"\r\n\b\a\t\0"s}, "\r\n\b\a\t\0"s},
    {"form_feed_clears",
     {"a\x0c"
      "b"},
     "a\x1b[2J\x1b[H"
     "b"},
    {"low_glyphs_as_text", {"\x01\x0e\x1a\x7f"}, "\xe2\x98\xba\xe2\x99\xab\xe2\x86\x92\xe2\x8c\x82"},
    {"colour_sequence", {"\x1b[1;31m\x82"}, "\x1b[1;31m\xc3\xa9"},
    {"cursor_sequence_split", {"\x1b[", "18;1", "f\xb3"}, "\x1b[18;1f\xe2\x94\x82"},
    {"escape_then_letter",
     {"\x1b"
      "c\x85"},
     "\x1b"
     "c\xc3\xa0"},
    {"sequence_cut_by_a_high_byte", {"\x1b[1\x85"}, "\x1b[1\xc3\xa0"},
    {"no_break_space", {"\xff"}, "\xc2\xa0"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CallerOutputTable, testing::ValuesIn(output_cases),
                         [](const testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

struct TerminalCase {
    const char* type;
    bool utf8;
};

std::ostream& operator<<(std::ostream& os, const TerminalCase& c) { return os << '"' << c.type << '"'; }

class TerminalTypeTable : public testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalTypeTable, SaysWhetherTheTerminalSpeaksUtf8)
{
    EXPECT_EQ(host::terminal_speaks_utf8(GetParam().type), GetParam().utf8);
}

// Letter case does not matter, as "XTERM" and "PuTTY" show. "SyncTERM" is there to show that
// containing "term" is not enough, and an empty type counts as not UTF-8.
INSTANTIATE_TEST_SUITE_P(Cases, TerminalTypeTable,
                         testing::Values(TerminalCase{"XTERM", true}, TerminalCase{"xterm-256color", true},
                                         TerminalCase{"VT100", true}, TerminalCase{"linux", true},
                                         TerminalCase{"screen.xterm-256color", true},
                                         TerminalCase{"tmux-256color", true}, TerminalCase{"PuTTY", true},
                                         TerminalCase{"ANSI", false}, TerminalCase{"ansi-bbs", false},
                                         TerminalCase{"SyncTERM", false}, TerminalCase{"", false}));

// The translation around a line: what goes to the caller and what the door reads.
struct Translated {
    explicit Translated(host::Translation translation)
        : caller(std::make_shared<testing_pc::CallerLine>()), line(caller, std::move(translation))
    {}
    // Reads until the line gives 0 bytes, which here means nothing more for now; a later type()
    // can be followed by another read_all().
    std::string read_all()
    {
        std::string got;
        std::uint8_t buffer[64];
        while (const std::size_t n = line.read(buffer, sizeof buffer)) got.append(reinterpret_cast<char*>(buffer), n);
        return got;
    }
    void write(const std::string& bytes)
    {
        line.write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    // Must stay declared before line: members are built in this order, and line is constructed
    // from caller.
    std::shared_ptr<testing_pc::CallerLine> caller;
    host::TranslatingLine line;
};

TEST(TranslatingLine, Cp437LineKeepsItsBytesButGetsEnterAndBackspace)
{
    // A default Translation leaves the bytes in CP437, but the handling of Enter and backspace
    // still applies.
    Translated t({});
    t.caller->type("a\x7f\x82\r");
    EXPECT_TRUE(t.line.input_waiting());
    EXPECT_EQ(printable(t.read_all()), printable("a\b\x82\r"));
    EXPECT_FALSE(t.line.input_waiting());
    // The CR was consumed by the read above, so this LF completes it and input_waiting must look
    // past the raw byte.
    t.caller->type("\n");
    EXPECT_FALSE(t.line.input_waiting()) << "the LF of a CR LF split across reads is no key";
    t.write("\x0c\xda\x85");
    EXPECT_EQ(printable(t.caller->take_sent()), printable("\x0c\xda\x85"));
}

TEST(TranslatingLine, Utf8LineTranslatesBothWays)
{
    host::Translation translation;
    translation.charset = host::Charset::utf8;
    Translated t(translation);
    EXPECT_EQ(t.line.utf8(), true);
    // The first two bytes are a whole character; the trailing c3 is only half of one and is held
    // until a0 completes it as 0x85.
    t.caller->type("\xc3\xa9\xc3");
    EXPECT_EQ(printable(t.read_all()), printable("\x82"));
    t.caller->type("\xa0");
    EXPECT_EQ(printable(t.read_all()), printable("\x85"));
    t.write("\x0c\x85");
    EXPECT_EQ(printable(t.caller->take_sent()), printable("\x1b[2J\x1b[H\xc3\xa0"));
}

TEST(TranslatingLine, TerminalTypeDecidesOnceTheClientHasAnswered)
{
    std::optional<std::string> answer;
    host::Translation translation;
    translation.charset = host::Charset::utf8_if_terminal_says;
    // Captured by reference, so assigning answer further down is what the line sees as the
    // client's reply.
    translation.terminal_type = [&answer] { return answer; };
    // An hour keeps the time limit from settling the character set before the answer is given.
    translation.answer_wait = std::chrono::hours(1);
    Translated t(translation);
    t.caller->type("\xc3\xa9");
    // No value means undecided, which is different from false, decided for CP437.
    EXPECT_EQ(t.line.utf8(), std::nullopt);
    EXPECT_FALSE(t.line.input_waiting()) << "typed bytes wait until the character set is known";
    answer = "xterm-256color";
    EXPECT_EQ(printable(t.read_all()), printable("\x82"));
    t.write("\xb3");
    EXPECT_EQ(printable(t.caller->take_sent()), printable("\xe2\x94\x82"));
}

TEST(TranslatingLine, RefusalOrNoAnswerInTimeMeansCp437)
{
    struct Case {
        const char* name;
        std::optional<std::string> answer;
        std::chrono::milliseconds wait;
    };
    // An empty answer is still an answer, unlike nullopt. Only the last case relies on the time
    // limit, and its wait of zero milliseconds has run out at once.
    for (const Case& c : {Case{"refused", ""s, std::chrono::hours(1)}, Case{"ansi", "ANSI"s, std::chrono::hours(1)},
                          Case{"no answer", std::nullopt, std::chrono::milliseconds(0)}}) {
        host::Translation translation;
        translation.charset = host::Charset::utf8_if_terminal_says;
        translation.terminal_type = [&c] { return c.answer; };
        translation.answer_wait = c.wait;
        Translated t(translation);
        // Under UTF-8 both bytes would change, 0xb3 to three bytes and 0x0c to a clear sequence,
        // so their arriving as written shows that CP437 was chosen.
        t.write("\xb3\x0c");
        EXPECT_EQ(printable(t.caller->take_sent()), printable("\xb3\x0c")) << c.name;
        EXPECT_EQ(t.line.utf8(), false) << c.name;
    }
}

} // namespace
