/*
 * Calls the console, key and chat routines directly instead of running the whole door.
 * RemoteCall::run() puts ctx, the screen window and the FOSSIL port into a known state and then
 * runs the test's body, which plays the steps queued beforehand whenever it waits for input.
 * Results are compared on both sides: the bytes the caller received, and the text and attributes
 * of the local screen.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "call/door_context.h"
#include "caller_line.h"
#include "console/console.h"
#include "console/wait_key.h"
#include "pc/dos/crt.h"
#include "serial/port.h"
#include "test_pc.h"
#include "util/screen_save.h"

using ecla::ctx;
using testing_pc::CallerLine;
using testing_pc::printable;
using testing_pc::TestPc;

namespace {

// A remote ANSI call on COM1 through the FOSSIL, set up as start-up leaves it.
struct RemoteCall {
    TestPc pc;
    std::shared_ptr<CallerLine> caller = std::make_shared<CallerLine>();
    RemoteCall() { pc.machine.plug_line(0, caller); }

    // The result has to be looked at, because a body can end early: returned() means it ran to its
    // end, halted(0) that the door ended the call inside it.
    [[nodiscard]] testing_pc::RunEnd run(const std::function<void()>& body, bool local = false)
    {
        return pc.run_units([&] {
            // Both tables start as identity, so colour n stays n unless a test remaps it.
            for (int i = 0; i < 16; ++i)
                ctx.config.fore_remap[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
            for (int i = 0; i < 8; ++i)
                ctx.config.back_remap[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
            ctx.call.ansi_on = true;
            ctx.config.status_line_on = false;
            ctx.call.local_mode = local;
            // Row 25 stays outside the window, so text scrolls within 24 rows.
            pc::crt_window(1, 1, 80, 24);
            pc::crt_clear_screen();
            ecla::port_use_fossil();
            ecla::port_select(1);
            body();
        });
    }
    // What the caller has received so far (the FOSSIL's queued output sent first).
    std::string take_sent()
    {
        // Without the flush, bytes still queued in the FOSSIL would turn up in a later comparison.
        // Meant for use inside the body, while the port is open; after the run the tests read
        // caller->sent() instead.
        ecla::port_flush_output();
        return caller->take_sent();
    }
    void caller_types(std::string bytes)
    {
        pc.step([this, bytes] { caller->type(bytes); });
    }
};

// The length of keys also decides how many keys the test reads.
struct KeyCase {
    const char* name;
    std::vector<std::string> typed; // one step each
    std::string keys;
};
std::ostream& operator<<(std::ostream& os, const KeyCase& c) { return os << c.name; }

} // namespace

class CallerKeys : public testing::TestWithParam<KeyCase> {};

// If the decoder swallowed a byte too many, the loop would still be waiting when the steps run
// out, and the run would not end as returned().
TEST_P(CallerKeys, ArriveDecodedByReadKey)
{
    RemoteCall call;
    for (const std::string& t : GetParam().typed) call.caller_types(t);
    std::string got;
    EXPECT_EQ(call.run([&] {
        while (got.size() < GetParam().keys.size()) got.push_back(ecla::read_key());
    }),
              testing_pc::RunEnd::returned());
    EXPECT_EQ(printable(got), printable(GetParam().keys));
}

// Arrow sequences become single control characters, a digit parameter is skipped, and an unknown
// sequence vanishes whole: "\x1b[2~z" gives only "z". An ESC with no "[" after it is delivered as
// a key, even when the next byte comes a step later. The \x01\x0e literal is split before "a"
// because the hex escape would otherwise take in the letter.
INSTANTIATE_TEST_SUITE_P(Sequences, CallerKeys,
                         testing::Values(KeyCase{"up", {"\x1b[A"}, "\x05"}, KeyCase{"down", {"\x1b[B"}, "\x18"},
                                         KeyCase{"right", {"\x1b[C"}, "\x04"}, KeyCase{"left", {"\x1b[D"}, "\x13"},
                                         KeyCase{"digit_parameter_skipped", {"\x1b[2A"}, "\x05"},
                                         KeyCase{"unknown_final_discards_all", {"\x1b[2~z"}, "z"},
                                         KeyCase{"unknown_letter_discarded", {"\x1b[Zq"}, "q"},
                                         KeyCase{"esc_then_letter", {"\x1bx"}, "\x1bx"},
                                         KeyCase{"lone_esc", {"\x1b", "z"}, "\x1bz"},
                                         KeyCase{"ctrl_a_and_ctrl_n_swallowed",
                                                 {"\x01\x0e"
                                                  "a"},
                                                 "a"},
                                         KeyCase{"nul_ignored", {std::string("\0b", 2)}, "b"},
                                         KeyCase{"plain_text", {"Oui\r"}, "Oui\r"}),
                         [](const testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

struct ColourCase {
    int colour;
    const char* sequence;
};

// PC and ANSI colour numbers have red and blue swapped: 1 is sent as 34 and 4 as 31. Foregrounds 8
// to 15 repeat the first eight with "1;" for bright, so 9 gives "1;34".
TEST(Colours, ForegroundAndBackgroundTablesReachBothScreens)
{
    static const ColourCase fore[16] = {{0, "\x1b[0;30m"},  {1, "\x1b[0;34m"},  {2, "\x1b[0;32m"},  {3, "\x1b[0;36m"},
                                        {4, "\x1b[0;31m"},  {5, "\x1b[0;35m"},  {6, "\x1b[0;33m"},  {7, "\x1b[0;37m"},
                                        {8, "\x1b[1;30m"},  {9, "\x1b[1;34m"},  {10, "\x1b[1;32m"}, {11, "\x1b[1;36m"},
                                        {12, "\x1b[1;31m"}, {13, "\x1b[1;35m"}, {14, "\x1b[1;33m"}, {15, "\x1b[1;37m"}};
    static const ColourCase back[8] = {{0, "\x1b[40m"}, {1, "\x1b[44m"}, {2, "\x1b[42m"}, {3, "\x1b[46m"},
                                       {4, "\x1b[41m"}, {5, "\x1b[45m"}, {6, "\x1b[43m"}, {7, "\x1b[47m"}};
    RemoteCall call;
    EXPECT_EQ(call.run([&] {
        for (const ColourCase& c : fore) {
            // Throws away what was sent before, so that only this colour's sequence is compared.
            call.take_sent();
            ecla::set_foreground(c.colour);
            EXPECT_EQ(printable(call.take_sent()), printable(c.sequence)) << "foreground " << c.colour;
            EXPECT_EQ(pc::crt_text_attr() & 0x0F, c.colour);
        }
        for (const ColourCase& c : back) {
            ecla::set_background(c.colour);
            EXPECT_EQ(printable(call.take_sent()), printable(c.sequence)) << "background " << c.colour;
            // The background sits in bits 4 to 6 of the attribute; the mask leaves out bit 7.
            // Background 5 with foreground 15 is 0x5F, which gives 5.
            EXPECT_EQ((pc::crt_text_attr() >> 4) & 7, c.colour);
        }
    }),
              testing_pc::RunEnd::returned());
}

TEST(Colours, RemappingAnsiOffLocalModeAndMono)
{
    RemoteCall call;
    EXPECT_EQ(call.run([&] {
        // Colour 4 now means 12 and background 3 means 1, so the caller gets "1;31" and "44", and
        // the local attribute is 1 * 16 + 12 = 0x1C.
        ctx.config.fore_remap[4] = 12;
        ctx.config.back_remap[3] = 1;
        ecla::set_foreground(4);
        ecla::set_background(3);
        EXPECT_EQ(printable(call.take_sent()), printable("\x1b[1;31m\x1b[44m"));
        EXPECT_EQ(pc::crt_text_attr(), 0x1C);

        ctx.call.ansi_on = false;
        ecla::set_foreground(2);
        ecla::set_background(2);
        EXPECT_EQ(call.take_sent(), "");
        EXPECT_EQ(pc::crt_text_attr(), 0x1C) << "neither screen changes without ANSI";
        // The arguments are column, then row, while the sequence has the row first.
        ecla::console_goto(1, 18);
        EXPECT_EQ(printable(call.take_sent()), printable("\x1b[18;1f")) << "the cursor sequence goes out all the same";

        ctx.call.ansi_on = true;
        ctx.config.color_allowed = false;
        ecla::set_foreground(10);
        EXPECT_EQ(printable(call.take_sent()), printable("\x1b[1;32m"));
        EXPECT_EQ(pc::crt_text_attr(), 0x1C) << "MONO keeps the local colours";
        // The colour is still recorded, although the local attribute does not take it over.
        EXPECT_EQ(ctx.console.local_fore, 10);

        ctx.config.color_allowed = true;
        // 20 is reduced to 4, which the remapping above turns into 12: hence "1;31" and not
        // "0;31".
        ecla::set_foreground(20);
        EXPECT_EQ(printable(call.take_sent()), printable("\x1b[1;31m")) << "an out-of-table colour is reduced into it";
    }),
              testing_pc::RunEnd::returned());
}

// A foreground sequence starts with 0 or 1, and the 0 resets all attributes on the caller's
// terminal, the blue background included. The local attribute keeps both parts: 1 * 16 + 7 = 0x17.
// Code that wants a background on both screens has to set it after the foreground.
TEST(Colours, ForegroundResetsTheCallersBackgroundButNotTheLocalOne)
{
    RemoteCall call;
    EXPECT_EQ(call.run([&] {
        ecla::set_background(1);
        ecla::set_foreground(7);
        EXPECT_EQ(printable(call.take_sent()), printable("\x1b[44m\x1b[0;37m"));
        EXPECT_EQ(pc::crt_text_attr(), 0x17);
    }),
              testing_pc::RunEnd::returned());
}

TEST(Console, LocalModeSendsNothingToThePort)
{
    RemoteCall call;
    // In local mode read_line() gets its text from this keyboard input.
    call.pc.keys("a\r");
    EXPECT_EQ(call.run(
                  [&] {
                      ecla::console_clear_screen();
                      ecla::set_foreground(12);
                      ecla::console_goto(3, 4);
                      ecla::console_write_line("hello");
                      ecla::read_line();
                  },
                  true),
              testing_pc::RunEnd::returned());
    EXPECT_EQ(call.caller->sent(), "");
    // Column 3 leaves two blanks before the text.
    EXPECT_EQ(call.pc.row(4).substr(0, 8), "  hello ");
    EXPECT_EQ(call.pc.attribute(3, 4), 0x0C);
}

// With filter_allow on, each digit shows as "*" on the local screen; switched off, " 42" appears
// as it is although filter_on is still set. Quiet mode keeps the bell from sounding locally, while
// the caller gets the \a and the real digits.
TEST(Console, QuietModeAndTheDigitFilterChangeOnlyTheLocalCopy)
{
    RemoteCall call;
    EXPECT_EQ(call.run([&] {
        ctx.config.quiet_mode = true;
        ctx.console.filter_on = true;
        ctx.config.filter_allow = true;
        ecla::console_write("Tel 555-1234\a");
        ctx.config.filter_allow = false;
        ecla::console_write_line(" 42");
    }),
              testing_pc::RunEnd::returned());
    EXPECT_EQ(call.caller->sent(), "Tel 555-1234\a 42\r\n");
    EXPECT_EQ(call.pc.row(1).substr(0, 16), "Tel ***-**** 42 ");
    EXPECT_EQ(call.pc.bell_count(), 0u);
}

// 258 characters go in and 255 come out, followed by CR LF. Were the line end added before the
// cut, it would be lost and the caller's next line would run on.
TEST(Console, LongLinesKeepTheirLineEndForTheCaller)
{
    RemoteCall call;
    const std::string text(255, 'x');
    EXPECT_EQ(call.run([&] { ecla::console_write_line(text + "cut"); }), testing_pc::RunEnd::returned());
    EXPECT_EQ(call.caller->sent(), text + "\r\n");
}

// The 23 lines leave the prompt on row 24, where "k" answers it and six backspaces go back over
// "<More>". "after" is then written on row 24, and its line end scrolls it up to row 23. The
// blanks behind it show that the prompt was erased, since "after" is one character shorter. The
// count is 2 and not 24, so the prompt starts it afresh.
TEST(Console, MorePromptComesAfter23LinesAndIsErased)
{
    RemoteCall call;
    call.caller_types("k");
    EXPECT_EQ(call.run([&] {
        ecla::console_clear_screen();
        for (int i = 1; i <= 23; ++i) ecla::console_write_line("l" + std::to_string(i));
        ecla::console_write_line("after");
    }),
              testing_pc::RunEnd::returned());
    const std::string sent = call.caller->sent();
    EXPECT_NE(sent.find("l23\r\n<More>\b\b\b\b\b\bafter\r\n"), std::string::npos) << printable(sent);
    EXPECT_EQ(call.pc.row(23).substr(0, 7), "after  ");
    EXPECT_EQ(ctx.console.line_count, 2);
}

// The first backspace finds an empty line and does nothing; the second removes "b" and is echoed
// as "\b \b". The arrow, \x7f and \x82 are each stored and echoed as a dot. A semicolon ends one
// answer and keeps the rest for later calls, so one typed line serves three read_line() calls, and
// the stacked "x" and "y" are echoed again when they are taken.
TEST(Console, LineInputEchoesFiltersAndStacks)
{
    RemoteCall call;
    call.caller_types("\bab\bc\x1b[A\x7f\x82;x;y\r");
    pc::Text first, second, third;
    EXPECT_EQ(call.run([&] {
        first = ecla::read_line();
        second = ecla::read_line();
        third = ecla::read_line();
    }),
              testing_pc::RunEnd::returned());
    EXPECT_EQ(first, "ac...");
    EXPECT_EQ(second, "x");
    EXPECT_EQ(third, "y");
    EXPECT_EQ(printable(call.caller->sent()), printable("ab\b \bc...;x;y\r\nx\r\ny\r\n"));
}

// Both inputs arrive in a single step. The local key is returned first and the caller's byte is
// held for the next call, with key_from_remote telling which side each came from.
TEST(WaitKey, CallerByteAndLocalKeyInOnePassAreBothDelivered)
{
    RemoteCall call;
    call.pc.step([&] {
        call.caller->type("r");
        call.pc.machine.keyboard().keys().push_back('L');
    });
    std::string got;
    // Both flags start as the opposite of what is expected, so they pass only if they were really
    // set.
    bool first_remote = true, second_remote = false;
    EXPECT_EQ(call.run([&] {
        got.push_back(ecla::wait_key());
        first_remote = ctx.console.key_from_remote;
        got.push_back(ecla::wait_key());
        second_remote = ctx.console.key_from_remote;
    }),
              testing_pc::RunEnd::returned());
    EXPECT_EQ(got, "Lr");
    EXPECT_FALSE(first_remote);
    EXPECT_TRUE(second_remote);
}

// The sysop typing on (a paste, a console's flood) never keeps the caller's byte waiting behind
// more than one local key.
TEST(WaitKey, AHeldCallerByteGoesBeforeTheNextLocalKey)
{
    // The first call returns "L" and holds "r"; the second returns "r" although "M" and "N" are
    // already waiting.
    RemoteCall call;
    call.pc.step([&] {
        call.caller->type("r");
        for (const char c : std::string("LMN"))
            call.pc.machine.keyboard().keys().push_back(static_cast<std::uint8_t>(c));
    });
    std::string got;
    EXPECT_EQ(call.run([&] {
        for (int i = 0; i < 4; ++i) got.push_back(ecla::wait_key());
    }),
              testing_pc::RunEnd::returned());
    EXPECT_EQ(got, "LrMN");
}

// The program halts inside wait_key(), so the line after it is never reached and the flag stays
// false.
TEST(WaitKey, LostCarrierEndsTheCallOnTheLocalScreenOnly)
{
    RemoteCall call;
    call.pc.step([&] { call.caller->hang_up(); });
    bool returned = false;
    EXPECT_EQ(call.run([&] {
        ecla::wait_key();
        returned = true;
    }),
              testing_pc::RunEnd::halted(0));
    EXPECT_FALSE(returned);
    EXPECT_NE(call.pc.screen_at_halt.find("\nCarrier Dropped, returning to BBS.\n"), std::string::npos);
    EXPECT_EQ(call.caller->sent(), "");
}

// A local extended key arrives as NUL plus a second byte, which needs the explicit length of 2, as
// a plain C string would end at the NUL. Each of the two keys opens a sysop screen that "q"
// closes, and each opening sends the caller one notice. None of these keys is returned: wait_key()
// goes on until "z" comes.
TEST(WaitKey, CallerSeesOnlyTheStandByNoticeOfTheSysopScreens)
{
    RemoteCall call;
    call.pc.keys(std::string("\0#", 2));
    call.pc.keys("q");
    call.pc.keys(std::string("\0\x17", 2));
    call.pc.keys("q");
    call.caller_types("z");
    char key = 0;
    EXPECT_EQ(call.run([&] { key = ecla::wait_key(); }), testing_pc::RunEnd::returned());
    EXPECT_EQ(key, 'z');
    EXPECT_EQ(call.caller->sent(),
              "\r\nSysop using system, please stand-by....\r\n\r\nSysop using system, please stand-by....\r\n");
}

// A colour sequence goes out only when the typing side changes: "1;34" before "hi", "1;33" before
// "yo", then back for "!". The caller's ESC is echoed in the caller's colour, ends the chat and
// brings back default_fore, sent as "0;37". The "k" then satisfies the read_key() that was waiting
// underneath.
TEST(Chat, ColourFollowsTheSideThatTypesAndEscFromTheCallerEnds)
{
    RemoteCall call;
    call.pc.keys(std::string("\0.", 2));
    call.pc.keys("hi");
    call.caller_types("yo");
    call.pc.keys("!");
    call.caller_types("\x1b");
    call.pc.keys("k");
    EXPECT_EQ(call.run([&] {
        ctx.console.default_fore = 7;
        ecla::read_key();
    }),
              testing_pc::RunEnd::returned());
    EXPECT_EQ(printable(call.caller->sent()),
              printable("\r\n\x1b[1;31mChat mode enabled. ESC "
                        "exits.\r\n\x1b[1;34mhi\x1b[1;33myo\x1b[1;34m!\x1b[1;33m\x1b\x1b[0;37m"));
    // Row 3 is the first chat line: "h" in column 1 has the sysop's colour and "y" in column 3 the
    // caller's.
    EXPECT_EQ(call.pc.attribute(1, 3), 0x09);
    EXPECT_EQ(call.pc.attribute(3, 3), 0x0E);
}

// The same NUL pairs that open sysop screens from the local keyboard come over the line here. The
// three NULs are dropped and the bytes after them count as plain characters, so 10 bytes give 7
// keys. The literal is split before "c" to keep that letter out of the hex escape.
TEST(WaitKey, NothingTheCallerSendsActsAsASysopKey)
{
    RemoteCall call;
    call.caller_types(std::string("\0#\0\x17\0 \x1bh\x1b"
                                  "c",
                                  10));
    std::string got;
    EXPECT_EQ(call.run([&] {
        while (got.size() < 7) got.push_back(ecla::read_key());
    }),
              testing_pc::RunEnd::returned());
    EXPECT_EQ(printable(got), printable("#\x17 \x1bh\x1b"
                                        "c"));
    EXPECT_EQ(call.pc.screens_seen.find("Gate Warden Help"), std::string::npos);
    EXPECT_EQ(call.pc.screens_seen.find("Current system information"), std::string::npos);
    EXPECT_EQ(ctx.call.time_adjust, 0);
}
