/*
 * Checks the translation between a caller's terminal and a door that speaks code page 437, from
 * single bytes up to a whole line. Tables drive the input and output translators and the
 * terminal-type guess directly. Above them, Translated wraps a TranslatingLine round a fake
 * caller, and Probed lets that line question a ModelTerminal, which moves a cursor and reports its
 * position. The line must settle first when its charset depends on the terminal: until then it
 * withholds input and passes output through unchanged.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "caller_line.h"
#include "host/lines/caller_translation.h"
#include "host/lines/translating_line.h"
#include "test_pc.h"

using namespace std::string_literals;
using testing_pc::printable;

namespace {

struct InputCase {
    const char* name;
    std::vector<std::string> reads; // what the caller's end gives, read by read
    std::string typed;              // what the door gets
    bool utf8 = false;
    bool del_as_backspace = true;
};

std::ostream& operator<<(std::ostream& os, const InputCase& c) { return os << c.name; }

class CallerInputTable : public testing::TestWithParam<InputCase> {};

TEST_P(CallerInputTable, GivesWhatTheDoorExpects)
{
    const InputCase& c = GetParam();
    // One CallerInput serves all the reads of a case, because a CR or the start of a UTF-8
    // character at the end of one read changes what the next one means.
    host::CallerInput input(c.del_as_backspace);
    input.set_utf8(c.utf8);
    std::string typed;
    for (const std::string& chunk : c.reads) {
        const std::size_t before = typed.size();
        input.take(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size(), typed);
        // Measured per read, not per case: in utf8_split_across_reads the reads of 2, 1 and 2
        // bytes give 1, 0 and 2.
        EXPECT_LE(typed.size() - before, chunk.size()) << "never more bytes than it was given";
    }
    EXPECT_EQ(printable(typed), printable(c.typed));
}

// LF or NUL is dropped only right after a CR, so "\r\r\n" is two Enters and a NUL after a letter
// passes. In UTF-8 mode a character without a code page 437 byte becomes one "?", however many
// bytes it had. U+263A does have a byte, 01h, but typed it would reach the door as a control, so
// it becomes "?" too. Literals are split after \x7f because a following "c" would be read as
// another hex digit, and the s suffix keeps embedded NULs.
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
    // Kept across the writes, so that "\x1b[", "18;1", "f" is still followed as one escape
    // sequence and the B3h after it is translated as text.
    host::CallerOutput output;
    std::string wire;
    for (const std::string& chunk : c.writes)
        output.give(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size(), wire);
    EXPECT_EQ(printable(wire), printable(c.wire));
}

// CR, LF, BS, BEL, TAB and NUL keep their control meaning, while other low bytes such as 01h are
// drawn as their glyphs. Form feed becomes an erase followed by a cursor home. A high byte cannot
// belong to an escape sequence, so in "\x1b[1\x85" the 85h ends it and comes out as a translated
// letter.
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

// Case does not matter, as XTERM and PuTTY show, and a name may carry a prefix or suffix, as in
// screen.xterm-256color. The ANSI names and SyncTERM stand for code page 437 terminals.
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
    // Reads until the line gives 0 bytes, which here means nothing more for now; the tests type
    // again and read again afterwards.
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
    // Declared before `line` because members are built in this order and `line` is constructed
    // from `caller`.
    std::shared_ptr<testing_pc::CallerLine> caller;
    host::TranslatingLine line;
};

TEST(TranslatingLine, Cp437LineKeepsItsBytesButGetsEnterAndBackspace)
{
    Translated t({});
    t.caller->type("a\x7f\x82\r");
    EXPECT_TRUE(t.line.input_waiting());
    EXPECT_EQ(printable(t.read_all()), printable("a\b\x82\r"));
    EXPECT_FALSE(t.line.input_waiting());
    // The CR was read and delivered above, so this LF only completes it. `input_waiting` has to
    // see through it, or the door would be told of a key that a read then does not give.
    t.caller->type("\n");
    EXPECT_FALSE(t.line.input_waiting()) << "the LF of a CR LF split across reads is no key";
    // Without UTF-8 the form feed goes out as it is, as do the high bytes.
    t.write("\x0c\xda\x85");
    EXPECT_EQ(printable(t.caller->take_sent()), printable("\x0c\xda\x85"));
}

TEST(TranslatingLine, Utf8LineTranslatesBothWays)
{
    host::Translation translation;
    translation.charset = host::Charset::utf8;
    Translated t(translation);
    EXPECT_EQ(t.line.utf8(), true);
    // The last C3h is half a character: the first read gives only 82h, and the A0h typed next
    // completes 85h.
    t.caller->type("\xc3\xa9\xc3");
    EXPECT_EQ(printable(t.read_all()), printable("\x82"));
    t.caller->type("\xa0");
    EXPECT_EQ(printable(t.read_all()), printable("\x85"));
    t.write("\x0c\x85");
    EXPECT_EQ(printable(t.caller->take_sent()), printable("\x1b[2J\x1b[H\xc3\xa0"));
}

// A terminal on the far side of a test's line: it answers the cursor-position query (or not),
// advances by one column per character (UTF-8) or per byte (code page 437, or a board translating
// it), and takes a form feed as a clear screen (ANSI-BBS) or a line feed (VT).
struct ModelTerminal {
    bool answers = true;
    bool utf8 = true;
    bool form_feed_homes = false;
    int rows = 25;
    // Row and column count from 1, as in the terminal's own reports.
    host::CursorPosition cursor{7, 12};
    std::string escape; // an escape sequence being read

    // What the terminal sends back for `bytes`.
    std::string feed(const std::string& bytes)
    {
        std::string answer;
        for (const char ch : bytes) {
            const auto b = static_cast<unsigned char>(ch);
            if (!escape.empty()) {
                escape.push_back(ch);
                // The size check keeps the "[" from ending the sequence: it is 5Bh and so lies in
                // the range of final bytes itself.
                if (escape.size() > 2 && b >= 0x40 && b <= 0x7e) sequence(answer);
                continue;
            }
            if (b == 0x1b) escape = "\x1b";
            else if (b == '\r') cursor.column = 1;
            else if (b == '\n' || (b == 0x0c && !form_feed_homes)) cursor.row = std::min(rows, cursor.row + 1);
            else if (b == 0x0c) cursor = {1, 1};
            else if (b >= 0x20 && (!utf8 || b < 0x80 || b >= 0xc0)) ++cursor.column;
        }
        return answer;
    }
    void sequence(std::string& answer)
    {
        if (escape == "\x1b[6n" && answers)
            answer += "\x1b[" + std::to_string(cursor.row) + ";" + std::to_string(cursor.column) + "R";
        // For "\x1b[24;4H" the semicolon is at index 4, so the row is read from "24" and the
        // column from "4H", where stoi stops at the letter. Sequences other than the query and
        // this one are swallowed without effect.
        const std::size_t semicolon = escape.find(';');
        if (escape.back() == 'H' && semicolon != std::string::npos)
            cursor = {std::stoi(escape.substr(2, semicolon - 2)), std::stoi(escape.substr(semicolon + 1))};
        escape.clear();
    }
};

// A line settled against a model terminal: each wait lets the terminal answer what it got so far,
// the caller's keys typed around the answers.
struct Probed {
    explicit Probed(ModelTerminal terminal, host::Translation translation = {})
        : terminal(terminal), t(prepare(translation))
    {}
    // Whatever charset the test passed is replaced, since only this one makes the line ask the
    // terminal.
    static host::Translation prepare(host::Translation translation)
    {
        translation.charset = host::Charset::utf8_if_terminal_says;
        return translation;
    }
    void settle(const std::string& typed_before = {}, const std::string& typed_within = {})
    {
        t.caller->type(typed_before);
        // The callback stands in for waiting on the caller: it hands the terminal what was sent
        // and types the answer back before returning.
        t.line.settle([this, typed_within](int, int milliseconds) {
            ++waits;
            waited += milliseconds;
            const std::string sent = t.caller->take_sent();
            wire += sent;
            const std::string answer = terminal.feed(sent);
            // Keys the caller typed arrive between the answers.
            t.caller->type((waits == 1 ? typed_within : "") + answer);
            if (answer.empty()) {
                // Nothing comes: the whole time asked for passes.
                waited_unanswered += milliseconds;
                // Time must really pass here, for a limit that is measured on a real clock.
                std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            }
        });
        // What the line sends after its last wait, such as the cleanup, no callback has seen;
        // without this step the model's cursor and `wire` would be out of date.
        const std::string rest = t.caller->take_sent();
        wire += rest;
        terminal.feed(rest);
    }
    ModelTerminal terminal;
    Translated t;
    std::string wire; // what the terminal got while the line settled
    int waits = 0;
    int waited = 0;
    int waited_unanswered = 0;
};

struct ProbeCase {
    const char* name;
    ModelTerminal terminal;
    bool utf8;
    std::string form_feed; // what the door's clear screen becomes
    std::string note;      // for the call log
    int scrolled = 0;      // rows the probe's line feed scrolled the screen
};

std::ostream& operator<<(std::ostream& os, const ProbeCase& c) { return os << c.name; }

class TerminalProbeTable : public testing::TestWithParam<ProbeCase> {};

TEST_P(TerminalProbeTable, DecidesFromTheAnswersAndPutsTheScreenBack)
{
    const ProbeCase& c = GetParam();
    Probed p(c.terminal);
    // "a" is typed before the question and "b" and DEL during it. All three must reach the door in
    // order, with DEL as Backspace.
    p.settle("a", "b\x7f");
    EXPECT_EQ(p.t.line.utf8(), c.utf8);
    EXPECT_EQ(p.t.line.terminal_note(), c.note);
    EXPECT_EQ(printable(p.t.read_all()), printable("ab\b")) << "typed keys stay, the answers do not";
    if (c.terminal.answers) {
        // The 4 is the length of "\x1b[6n". The probe text must follow the first query at once,
        // without a wait for its answer.
        EXPECT_EQ(p.wire.substr(0, 4 + host::probe_text.size()), "\x1b[6n" + std::string(host::probe_text));
        // The cursor is back where the first answer found it, on the row the probe character is on.
        EXPECT_EQ(p.terminal.cursor,
                  (host::CursorPosition{c.terminal.cursor.row - c.scrolled, c.terminal.cursor.column}));
        EXPECT_EQ(p.wire.substr(p.wire.size() - 3), "\x1b[K") << "the probe character erased";
    } else {
        EXPECT_EQ(printable(p.wire), printable("\x1b[6n")) << "nothing but the question";
        EXPECT_LE(p.waited_unanswered, 300) << "one bounded wait";
    }
    // The two bytes check two decisions: the form feed shows how the screen is cleared, and DAh, a
    // box corner, whether text is translated.
    p.t.write("\x0c\xda");
    EXPECT_EQ(printable(p.t.caller->take_sent()), printable(c.form_feed + (c.utf8 ? "\xe2\x94\x8c" : "\xda")));
}

// `rows` keeps its default of 25, which the bottom-row case relies on.
ModelTerminal model(bool answers, bool utf8, bool form_feed_homes, host::CursorPosition cursor = {7, 12})
{
    ModelTerminal m;
    m.answers = answers;
    m.utf8 = utf8;
    m.form_feed_homes = form_feed_homes;
    m.cursor = cursor;
    return m;
}

// In the bottom-row case the line feed scrolls the screen from row 25, so the cursor must end on
// row 24, where the probe character now is. A form feed goes out unchanged only for the code page
// 437 terminal that homes on it and for the one that never answers; a UTF-8 terminal gets the
// escape sequences even if it homes.
INSTANTIATE_TEST_SUITE_P(
    Terminals, TerminalProbeTable,
    testing::Values(
        ProbeCase{"xterm_like", model(true, true, false), true, "\x1b[2J\x1b[H", "utf8,vt"},
        ProbeCase{"xterm_at_the_bottom_row", model(true, true, false, {25, 1}), true, "\x1b[2J\x1b[H", "utf8,vt", 1},
        ProbeCase{"ansi_bbs_cp437", model(true, false, true), false, "\x0c", "cp437,ansi-bbs"},
        ProbeCase{"ansi_bbs_in_utf8", model(true, true, true), true, "\x1b[2J\x1b[H", "utf8,ansi-bbs"},
        ProbeCase{"board_translating_cp437_for_a_vt", model(true, false, false), false, "\x1b[2J\x1b[H", "cp437,vt"},
        ProbeCase{"never_answers", model(false, true, false), false, "\x0c", "unanswered"}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

TEST(TerminalProbe, AnswersSplitAcrossReadsAndLateOnesAreNoKeys)
{
    host::PositionReports reports;
    std::string rest;
    std::vector<host::CursorPosition> found;
    // Two whole reports, with a report cut off after "\x1b[9" just before the second, and an
    // escape that starts no report at the end.
    const std::string bytes = "x\x1b[12;3Ry\x1b[9\x1b[4;80R\x1bq";
    reports.take(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), rest, found);
    EXPECT_EQ(printable(rest), printable("x\x1b[12;3Ry\x1b[9\x1b[4;80R\x1bq")) << "nothing expected, nothing taken";
    rest.clear();
    reports.expect(2);
    // Fed one byte at a time, every report is split. The ESC after "\x1b[9" must release the held
    // bytes as input and also start the report 4;80.
    for (const char c : bytes) reports.take(reinterpret_cast<const std::uint8_t*>(&c), 1, rest, found);
    EXPECT_EQ(printable(rest), printable("xy\x1b[9\x1bq"));
    EXPECT_EQ(found, (std::vector<host::CursorPosition>{{12, 3}, {4, 80}}));
    EXPECT_EQ(reports.expected(), 0);
    reports.expect(1);
    rest.clear();
    const std::string held = "\x1b[3";
    reports.take(reinterpret_cast<const std::uint8_t*>(held.data()), held.size(), rest, found);
    EXPECT_EQ(rest, "") << "the start of an answer is held";
    // Held bytes may be the caller's own keys, so giving up hands them on instead of dropping
    // them.
    reports.give_up(rest);
    EXPECT_EQ(printable(rest), printable(held)) << "and given back when no answer is expected any more";
}

TEST(TerminalProbe, ReadsWidthAndFormFeedFromTheAnswers)
{
    using P = host::CursorPosition;
    // The positions are those before the probe character, after it and after the form feed. From
    // column 5 to 6 is one column, so UTF-8; from 5 to 7 is two, so code page 437.
    EXPECT_EQ(host::read_probe({P{3, 5}, P{3, 6}, P{4, 6}}).utf8, true);
    EXPECT_EQ(host::read_probe({P{3, 5}, P{3, 7}, P{4, 7}}).utf8, false);
    // A changed row makes the column difference meaningless, so the width stays undecided.
    EXPECT_EQ(host::read_probe({P{3, 80}, P{4, 2}, P{5, 2}}).utf8, std::nullopt) << "wrapped at the margin";
    EXPECT_EQ(host::read_probe({P{3, 5}, P{3, 7}, P{1, 1}}).form_feed_homes, true);
    // Starting at the home position does not count as homing: the third answer is 2;2, one row
    // down.
    EXPECT_EQ(host::read_probe({P{1, 1}, P{1, 2}, P{2, 2}}).form_feed_homes, false);
    EXPECT_EQ(host::read_probe({P{3, 5}, P{3, 7}}).form_feed_homes, std::nullopt);
    EXPECT_EQ(host::probe_cleanup({}), "");
    // The row stayed at 25 after the line feed, so the text moved up one: the cleanup goes to row
    // 24 and the starting column 4, then erases to the end of the line.
    EXPECT_EQ(host::probe_cleanup({P{25, 4}, P{25, 5}, P{25, 5}}), "\x1b[24;4H\x1b[K") << "the line feed scrolled";
}

TEST(TranslatingLine, TerminalTypeCountsWhereTheTerminalDoesNotAnswer)
{
    struct Case {
        const char* name;
        // nullopt means no type is known at all, as distinct from a client that answered.
        std::optional<std::string> type; // the telnet client's answer
        bool terminal_answers;
        bool terminal_utf8;
        bool utf8;
    };
    // The type decides only when the terminal is silent. In the_terminal_measured_wins the type
    // xterm suggests UTF-8, but the measured width says code page 437, and the measurement counts.
    for (const Case& c : {Case{"xterm_type_silent_terminal", "xterm-256color"s, false, false, true},
                          Case{"ansi_type_silent_terminal", "ANSI"s, false, false, false},
                          Case{"refused_type", ""s, false, false, false},
                          Case{"the_terminal_measured_wins", "xterm"s, true, false, false},
                          Case{"no_type_utf8_terminal", std::nullopt, true, true, true}}) {
        host::Translation translation;
        // Captures `c` by reference, which holds because the list's elements outlive the loop
        // body.
        translation.terminal_type = [&c] { return c.type; };
        translation.answer_wait = std::chrono::milliseconds(0);
        Probed p(model(c.terminal_answers, c.terminal_utf8, false), translation);
        p.settle();
        EXPECT_EQ(p.t.line.utf8(), c.utf8) << c.name;
        p.t.write("\xb3");
        EXPECT_EQ(printable(p.t.caller->take_sent()), printable(c.utf8 ? "\xe2\x94\x82" : "\xb3")) << c.name;
    }
}

TEST(TranslatingLine, NothingIsDecidedOrReadBeforeTheTerminalIsAsked)
{
    host::Translation translation;
    translation.charset = host::Charset::utf8_if_terminal_says;
    // `settle` is deliberately not called, so `utf8()` is nullopt, a third state beside true and
    // false.
    Translated t(translation);
    t.caller->type("\xc3\xa9");
    EXPECT_EQ(t.line.utf8(), std::nullopt);
    EXPECT_FALSE(t.line.input_waiting()) << "typed bytes wait until the terminal is known";
    t.write("\xb3\x0c");
    EXPECT_EQ(printable(t.caller->take_sent()), printable("\xb3\x0c")) << "untranslated until then";
}

TEST(TranslatingLine, HangUpDuringTheQuestionEndsTheWait)
{
    Probed p(model(false, false, false));
    p.t.caller->hang_up();
    p.settle();
    // The wait callback never runs, since no answer can come, yet the charset is still decided: it
    // falls back to code page 437 instead of staying open.
    EXPECT_EQ(p.waits, 0);
    EXPECT_EQ(p.t.line.utf8(), false);
}

} // namespace
