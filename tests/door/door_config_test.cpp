/*
 * Writes a configuration text to a simulated PC, lets read_door_config parse it and looks at the
 * global ctx it fills. The keyword table covers files that are read to the end, including odd but
 * accepted values. The error tests cover files that halt the door, and judge them by screen row,
 * bell count and elapsed clock time. The two word-splitting helpers are called directly, with no
 * PC.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>

#include "call/door_context.h"
#include "door/door_config.h"
#include "pc/dos/crt.h"
#include "test_pc.h"

using ecla::ctx;
using testing_pc::TestPc;

namespace {

// The check takes no arguments because the result of a read lies in the global ctx.
struct ConfigCase {
    const char* name;
    const char* file;
    std::function<void()> check;
};
std::ostream& operator<<(std::ostream& os, const ConfigCase& c) { return os << c.name; }

// Tells whether the reader returned or halted the door, which callers must compare since a
// rejected line shows up there. The screen is cleared first so that messages land on known rows.
[[nodiscard]] testing_pc::RunEnd read_config(TestPc& pc, std::string_view content)
{
    pc.write_file("ecla.cfg", content);
    return pc.run_units([] {
        pc::crt_clear_screen();
        ecla::read_door_config("ecla.cfg");
    });
}

} // namespace

class ConfigKeyword : public testing::TestWithParam<ConfigCase> {};

// The cases share one ctx, and many of them expect defaults for whatever their file leaves out, so
// a value left over from an earlier case would fail here.
TEST_P(ConfigKeyword, SetsItsField)
{
    TestPc pc;
    EXPECT_EQ(read_config(pc, GetParam().file), testing_pc::RunEnd::returned());
    GetParam().check();
}

// Numbers out of range are not all treated alike. COMPORT keeps the low byte, so 257 (256 + 1)
// becomes 1. MAXTIME and IDLE stop at 32767, and the limit has to be applied before narrowing to
// 16 bits: 70000 would otherwise wrap to 4464. A negative IDLE gives 0, which means no limit, and
// text that is no number gives 0 as well.
INSTANTIATE_TEST_SUITE_P(
    Keywords, ConfigKeyword,
    testing::Values(
        ConfigCase{"empty_file_gives_defaults", "",
                   [] {
                       EXPECT_EQ(ctx.call.sysop_first_name, "NORDO");
                       EXPECT_EQ(ctx.call.sysop_last_name, "VELTA");
                       EXPECT_EQ(ctx.call.bbs_name, "The Not-Yet-Named bbs");
                       EXPECT_EQ(ctx.call.bbs_type, 1);
                       EXPECT_EQ(ctx.call.com_port, 1);
                       EXPECT_EQ(ctx.call.max_time, 999);
                       EXPECT_TRUE(ctx.config.use_fossil);
                       EXPECT_TRUE(ctx.config.status_line_on);
                       EXPECT_TRUE(ctx.config.color_allowed);
                       EXPECT_FALSE(ctx.config.quiet_mode || ctx.config.filter_allow || ctx.config.color1_mode ||
                                    ctx.config.lines43 || ctx.config.sb_enabled);
                       EXPECT_EQ(ctx.config.fore_color, 7);
                       EXPECT_EQ(ctx.config.back_color, 0);
                       EXPECT_EQ(ctx.config.status_fore, 0);
                       // The status line defaults to the normal colours swapped: 0 on 7 instead of
                       // 7 on 0.
                       EXPECT_EQ(ctx.config.status_back, 7);
                       // By default each colour maps to itself, with 16 foreground and 8
                       // background entries.
                       for (int i = 0; i < 16; ++i) EXPECT_EQ(ctx.config.fore_remap[i], i);
                       for (int i = 0; i < 8; ++i) EXPECT_EQ(ctx.config.back_remap[i], i);
                   }},
        ConfigCase{"switches", "QUIET\r\nMONO\r\nINTERNAL\r\nFILTERALLOW\r\nCOLOR1\r\n43LINE\r\nSOUNDBLASTER\r\n",
                   [] {
                       EXPECT_TRUE(ctx.config.quiet_mode && ctx.config.filter_allow && ctx.config.color1_mode &&
                                   ctx.config.lines43 && ctx.config.sb_enabled);
                       // These two are on by default, and MONO and INTERNAL turn them off; the
                       // five switches above start out off.
                       EXPECT_FALSE(ctx.config.color_allowed);
                       EXPECT_FALSE(ctx.config.use_fossil);
                   }},
        ConfigCase{"color_after_mono", "MONO\r\nCOLOR\r\n", [] { EXPECT_TRUE(ctx.config.color_allowed); }},
        ConfigCase{"numbers",
                   "FORCECOM 2\r\nMAXTIME 60\r\nSTARFORE 15\r\nSTATBACK 1\r\nFOREGROUND 14\r\nBACKGROUND $4\r\n",
                   [] {
                       // FORCECOM and COMPORT set the same field, so whichever comes later in the
                       // file wins.
                       EXPECT_EQ(ctx.call.com_port, 2);
                       EXPECT_EQ(ctx.call.max_time, 60);
                       EXPECT_EQ(ctx.config.status_fore, 15);
                       EXPECT_EQ(ctx.config.status_back, 1);
                       EXPECT_EQ(ctx.config.fore_color, 14);
                       // A number the reader cannot parse would give 0, so the 4 shows that the
                       // dollar prefix is accepted.
                       EXPECT_EQ(ctx.config.back_color, 4);
                   }},
        ConfigCase{"comport_keeps_low_byte", "COMPORT 257\r\n", [] { EXPECT_EQ(ctx.call.com_port, 1); }},
        ConfigCase{"later_line_wins", "COMPORT 3\r\nFORCECOM 4\r\n", [] { EXPECT_EQ(ctx.call.com_port, 4); }},
        ConfigCase{"bad_number_gives_zero", "MAXTIME X\r\n", [] { EXPECT_EQ(ctx.call.max_time, 0); }},
        ConfigCase{"lower_case_board", "bbstype pcb14\r\n", [] { EXPECT_EQ(ctx.call.bbs_type, 10); }},
        ConfigCase{"edit_board", "BBSTYPE EDIT\r\n", [] { EXPECT_EQ(ctx.call.bbs_type, 11); }},
        ConfigCase{"every_board", "BBSTYPE PCB12\r\n", [] { EXPECT_EQ(ctx.call.bbs_type, 4); }},
        ConfigCase{"wwiv", "BBSTYPE WWIV\r\n", [] { EXPECT_EQ(ctx.call.bbs_type, 5); }},
        ConfigCase{"quick", "BBSTYPE QUICK\r\n", [] { EXPECT_EQ(ctx.call.bbs_type, 7); }},
        ConfigCase{"rbbs", "BBSTYPE RBBS\r\n", [] { EXPECT_EQ(ctx.call.bbs_type, 7); }},
        ConfigCase{"phoenix", "BBSTYPE PHOENIX\r\n", [] { EXPECT_EQ(ctx.call.bbs_type, 8); }},
        ConfigCase{"wildcat", "BBSTYPE WILDCAT\r\n", [] { EXPECT_EQ(ctx.call.bbs_type, 9); }},
        ConfigCase{"door32", "BBSTYPE door32\r\n", [] { EXPECT_EQ(ctx.call.bbs_type, 12); }},
        ConfigCase{"doorsys", "BBSTYPE DOORSYS\r\n", [] { EXPECT_EQ(ctx.call.bbs_type, 13); }},
        ConfigCase{"no_idle_limit_by_default", "MAXTIME 5\r\n", [] { EXPECT_EQ(ctx.call.idle_limit, 0); }},
        ConfigCase{"idle_minutes", "IDLE 5\r\n", [] { EXPECT_EQ(ctx.call.idle_limit, 5); }},
        ConfigCase{"idle_zero_negative_or_junk_is_none", "IDLE 5\r\nIDLE -3\r\n",
                   [] { EXPECT_EQ(ctx.call.idle_limit, 0); }},
        ConfigCase{"idle_beyond_the_time_takes_its_end", "IDLE 99999\r\n",
                   [] { EXPECT_EQ(ctx.call.idle_limit, 32767); }},
        ConfigCase{"maxtime_that_fits", "MAXTIME 32767\r\n", [] { EXPECT_EQ(ctx.call.max_time, 32767); }},
        ConfigCase{"maxtime_beyond_the_time_takes_its_end", "MAXTIME 40000\r\n",
                   [] { EXPECT_EQ(ctx.call.max_time, 32767); }},
        ConfigCase{"maxtime_beyond_16_bits_takes_its_end", "MAXTIME 70000\r\n",
                   [] { EXPECT_EQ(ctx.call.max_time, 32767); }},
        ConfigCase{"status_off", "STATUS off\r\n", [] { EXPECT_FALSE(ctx.config.status_line_on); }},
        ConfigCase{"bbs_name_first_word_upper", "BBSNAME The Best Board\r\n",
                   [] { EXPECT_EQ(ctx.call.bbs_name, "THE"); }},
        ConfigCase{"bbs_name_cut_at_70",
                   "BBSNAME ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n",
                   [] {
                       // The name has 3 * 26 = 78 letters, and 70 of them are kept: two alphabets
                       // and the 18 letters from A to R.
                       EXPECT_EQ(ctx.call.bbs_name,
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQR");
                   }},
        ConfigCase{"sysop_names_upper_and_cut", "SYSOPFIRST jean\r\nSYSOPLAST abcdefghijklmnopqrstuvwxyzabcdefgh\r\n",
                   [] {
                       EXPECT_EQ(ctx.call.sysop_first_name, "JEAN");
                       // Of the 26 + 8 = 34 letters, the first 30 are kept, which ends the name at
                       // the second D.
                       EXPECT_EQ(ctx.call.sysop_last_name, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCD");
                   }},
        ConfigCase{"remaps_in_range", "REMAPFORE 4 12\r\nREMAPBACK 1 7\r\n",
                   [] {
                       // The first number picks the entry and the second is its new colour.
                       EXPECT_EQ(ctx.config.fore_remap[4], 12);
                       EXPECT_EQ(ctx.config.back_remap[1], 7);
                   }},
        ConfigCase{"remaps_out_of_range_ignored", "REMAPFORE 16 1\r\nREMAPBACK 3 9\r\nREMAPFORE 2 -1\r\n",
                   [] {
                       // Index 16, background colour 9 and foreground colour -1 all lie outside
                       // the tables. Such a line is dropped as a whole rather than clamped as
                       // MAXTIME is, so both maps keep their identity values.
                       for (int i = 0; i < 16; ++i) EXPECT_EQ(ctx.config.fore_remap[i], i);
                       for (int i = 0; i < 8; ++i) EXPECT_EQ(ctx.config.back_remap[i], i);
                   }},
        ConfigCase{"comments", " ;QUIET\r\nQ;x\r\n;MONO\r\n   \r\n\r\n",
                   [] {
                       EXPECT_FALSE(ctx.config.quiet_mode);
                       // The semicolon hides MONO, so colour keeps its default.
                       EXPECT_TRUE(ctx.config.color_allowed);
                   }},
        ConfigCase{"semicolon_as_value_is_no_comment", "QUIET ; comment\r\n",
                   [] { EXPECT_TRUE(ctx.config.quiet_mode); }},
        ConfigCase{"tab_joins_keyword_and_value", "MAXTIME\t60\r\n", [] { EXPECT_EQ(ctx.call.max_time, 999); }},
        ConfigCase{"leading_blanks_and_lf_only", "   MAXTIME    30  \nQUIET",
                   [] {
                       // Runs of blanks count as one separator, and a bare LF is enough to end a
                       // line.
                       EXPECT_EQ(ctx.call.max_time, 30);
                       // The last line counts even without a line ending. A Ctrl-Z, however, ends
                       // the file early, so the next case but one never sees its QUIET.
                       EXPECT_TRUE(ctx.config.quiet_mode);
                   }},
        ConfigCase{"unknown_keyword_ignored", "FROBNICATE 3\r\nMAXTIME 5\r\n", [] { EXPECT_EQ(ctx.call.max_time, 5); }},
        ConfigCase{"ctrl_z_ends_the_file", "MAXTIME 5\r\n\x1AQUIET\r\n", [] { EXPECT_FALSE(ctx.config.quiet_mode); }}),
    [](const testing::TestParamInfo<ConfigCase>& i) { return std::string(i.param.name); });

// A tab is an ordinary character inside a word. That is why MAXTIME, a tab and 60 form one unknown
// keyword in the table above, and max_time stays at 999.
TEST(ConfigWords, SplitsOnBlanksOnly)
{
    // Words are numbered from 1, and the keyword comes back in capitals.
    EXPECT_EQ(ecla::config_word("  remapfore  4 12 extra", 1), "REMAPFORE");
    EXPECT_EQ(ecla::config_word("  remapfore  4 12 extra", 2), "4");
    EXPECT_EQ(ecla::config_word("  remapfore  4 12 extra", 3), "12");
    EXPECT_EQ(ecla::config_word("QUIET", 2), "");
    // The count stops at 3, enough for a keyword with two values such as REMAPFORE.
    EXPECT_EQ(ecla::config_word_count("a b c d"), 3);
    EXPECT_EQ(ecla::config_word_count("QUIET"), 1);
    // A semicolon anywhere in the first word makes the line a comment with no words. After a blank
    // it does not, as the QUIET case in the table shows.
    EXPECT_EQ(ecla::config_word_count("x;y"), 0);
    EXPECT_EQ(ecla::config_word_count("    "), 0);
}

TEST(ConfigErrors, BadBoardOrStatusStopsReadingWithTheLineAsWritten)
{
    // A missing value is as fatal as an unknown one. The mixed case of the first entry shows that
    // the message quotes the line unchanged.
    for (const char* bad : {"BbsType Maximus", "STATUS maybe", "BBSTYPE", "STATUS"}) {
        // A new PC for each line starts the bell count, clock and screen afresh.
        TestPc pc;
        EXPECT_EQ(read_config(pc, std::string("MAXTIME 5\r\n") + bad + "\r\nQUIET\r\n"), testing_pc::RunEnd::halted(0))
            << bad;
        // The message starts with a line break, so the first row stays blank.
        EXPECT_EQ(pc.row(1), std::string(80, ' ')) << bad;
        // The fixed text is 19 characters long. For STATUS the comparison covers 19 + 6 + 1 = 26,
        // the last being the blank after the quoted line.
        EXPECT_EQ(pc.row(2).substr(0, 19 + std::strlen(bad) + 1), std::string("Invalid Parameter, ") + bad + " ")
            << bad;
        EXPECT_EQ(pc.bell_count(), 10u) << "two lines of five BEL";
        EXPECT_EQ(pc.machine.clock().time_of_day().second + 60 * pc.machine.clock().time_of_day().minute, 2)
            << "a pause of 2000 ms";
        // Settings before the bad line have taken effect, while the QUIET after it is never
        // reached.
        EXPECT_EQ(ctx.call.max_time, 5);
        EXPECT_FALSE(ctx.config.quiet_mode) << bad;
    }
}

TEST(ConfigErrors, MissingFileIsReportedWithItsName)
{
    TestPc pc;
    // No file is written beforehand, so the reader has nothing to open.
    const testing_pc::RunEnd code = pc.run_code([] { ecla::read_door_config("ecla.cfg"); });
    EXPECT_EQ(code, testing_pc::RunEnd::halted(0));
    // The 42 characters include the final blank. Unlike the message for a bad line, this one
    // starts on the first row.
    EXPECT_EQ(pc.row(1).substr(0, 42), "Configuration file, ecla.cfg, is missing! ");
    EXPECT_EQ(pc.bell_count(), 6u);
    EXPECT_EQ(pc.machine.clock().time_of_day().second, 2);
    // The defaults are in place even though no line was read.
    EXPECT_EQ(ctx.call.max_time, 999);
}
