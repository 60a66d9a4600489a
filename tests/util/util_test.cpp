/*
 * Checks the text, file, video and screen helpers against fixed expectations. The text functions
 * are called directly, while the others run as the program of a TestPc, because they work on a
 * machine's files and screen. Those runs also compare how they ended, so a body that halts early
 * fails instead of skipping its checks. Parsing and adapter detection take their cases from
 * tables.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "pc/dos/crt.h"
#include "test_pc.h"
#include "util/file_exists.h"
#include "util/screen_save.h"
#include "util/text_utils.h"
#include "util/video.h"

using testing_pc::TestPc;

TEST(TextUtils, UpperStringChangesOnlyTheUnaccentedLetters)
{
    // The bytes 82 and E9 must come through unchanged, while the plain t between them is raised.
    EXPECT_EQ(ecla::upper_string(std::string_view("abc xyz \x82t\xE9 1-9!")), "ABC XYZ \x82T\xE9 1-9!");
}

TEST(TextUtils, IntToText)
{
    EXPECT_EQ(ecla::int_to_text(0), "0");
    EXPECT_EQ(ecla::int_to_text(-32768), "-32768");
    EXPECT_EQ(ecla::int_to_text(705), "705");
}

struct ParseCase {
    const char* name;
    const char* text;
    std::int32_t value;
    // 0 when the whole text was read, otherwise the 1-based position where reading failed. A text
    // that ends too soon gives its length plus one: "-" gives 2 and three blanks give 4.
    int error_position;
};
// Lets a failure message print the case by name.
std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.name; }

class ParseInt : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseInt, ReadsTheWholeTextOrGivesZero)
{
    // Starts at a value no case expects, so a parse_int that leaves the position unset fails.
    int position = -1;
    EXPECT_EQ(ecla::parse_int(GetParam().text, position), GetParam().value);
    EXPECT_EQ(position, GetParam().error_position);
}

// Blanks are accepted before the number but not after it: "5 " fails at 2. Hex digits fill all 32
// bits, so $FFFFFFFF is -1, while decimal 2147483648 fails at its tenth and last digit. The
// smallest value is written as a subtraction to stay within int. The case names become part of the
// test names, so they must be unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseInt,
    testing::Values(ParseCase{"plain", "2400", 2400, 0}, ParseCase{"leading_blanks", "   42", 42, 0},
                    ParseCase{"trailing_blank", "5 ", 0, 2}, ParseCase{"plus", "+7", 7, 0},
                    ParseCase{"minus", "-12", -12, 0}, ParseCase{"hex", "$1F", 31, 0},
                    ParseCase{"hex_lower", "$ff", 255, 0}, ParseCase{"hex_all_ones", "$FFFFFFFF", -1, 0},
                    ParseCase{"empty", "", 0, 1}, ParseCase{"blanks_only", "   ", 0, 4},
                    ParseCase{"sign_only", "-", 0, 2}, ParseCase{"dollar_only", "$", 0, 2},
                    ParseCase{"letter", "12a", 0, 3}, ParseCase{"decimal_point", "2700.00", 0, 5},
                    ParseCase{"largest", "2147483647", 2147483647, 0},
                    ParseCase{"smallest", "-2147483648", -2147483647 - 1, 0},
                    ParseCase{"beyond_32_bits", "2147483648", 0, 10}, ParseCase{"tab_is_not_blank", "\t1", 0, 1},
                    ParseCase{"speed_with_blank", "2400 ", 0, 5}),
    [](const testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

TEST(FileTest, OpensForReadingOnlyRealFiles)
{
    TestPc pc;
    // Files go into the scratch directory, which is the program's current directory, so the bare
    // names below find them. The lookup must ignore case, and must refuse a directory even though
    // it exists.
    pc.write_file("present.txt", "x");
    std::filesystem::create_directory(pc.dir / "folder");
    EXPECT_EQ(pc.run_code([&] {
        EXPECT_TRUE(ecla::file_exists("present.txt"));
        EXPECT_TRUE(ecla::file_exists("PRESENT.TXT"));
        EXPECT_FALSE(ecla::file_exists("missing.txt"));
        EXPECT_FALSE(ecla::file_exists("folder"));
    }),
              testing_pc::RunEnd::returned());
}

struct AdapterCase {
    const char* name;
    pc::Adapter adapter;
    int adapter_class;
    int char_height;
    std::uint16_t segment;
};
std::ostream& operator<<(std::ostream& os, const AdapterCase& c) { return os << c.name; }

class VideoAdapter : public testing::TestWithParam<AdapterCase> {};

TEST_P(VideoAdapter, IsDetectedThroughTheBios)
{
    pc::MachineSettings s;
    // The adapter has to be chosen before the TestPc is constructed, since the machine is built
    // there.
    s.video = GetParam().adapter;
    TestPc pc(s);
    EXPECT_EQ(pc.run_code([&] {
        EXPECT_EQ(ecla::video_adapter(), GetParam().adapter_class);
        EXPECT_EQ(ecla::char_height(), GetParam().char_height);
        EXPECT_EQ(ecla::video_segment(), GetParam().segment);
        ecla::cursor_hide();
        EXPECT_FALSE(pc.machine.screen().frame().cursor_visible);
        ecla::cursor_show();
        EXPECT_TRUE(pc.machine.screen().frame().cursor_visible);
        // The shape holds the cursor's first line in the high byte and its last in the low byte,
        // here the bottom two lines of the cell: height 16 gives 0E0F, height 8 gives 0607.
        EXPECT_EQ(pc.machine.dos().crt().cursor_shape,
                  (GetParam().char_height - 2) << 8 | (GetParam().char_height - 1));
    }),
              testing_pc::RunEnd::returned());
}

// EGA and VGA share class 3 and differ in character height alone; the two monochrome adapters are
// the ones expected at segment B000.
INSTANTIATE_TEST_SUITE_P(Adapters, VideoAdapter,
                         testing::Values(AdapterCase{"vga", pc::Adapter::vga, 3, 16, 0xB800},
                                         AdapterCase{"ega", pc::Adapter::ega, 3, 14, 0xB800},
                                         AdapterCase{"cga", pc::Adapter::cga, 1, 8, 0xB800},
                                         AdapterCase{"mda", pc::Adapter::mda, 0, 14, 0xB000},
                                         AdapterCase{"ega_mono", pc::Adapter::ega_mono, 2, 14, 0xB000}),
                         [](const testing::TestParamInfo<AdapterCase>& i) { return std::string(i.param.name); });

TEST(ScreenSave, RestoresTheSecondSaveWithTheCursorRelativeToTheNewWindow)
{
    // One adapter from each video segment, so that saving and restoring is checked at both
    // addresses.
    for (pc::Adapter adapter : {pc::Adapter::vga, pc::Adapter::mda}) {
        pc::MachineSettings s;
        s.video = adapter;
        TestPc pc(s);
        EXPECT_EQ(pc.run_units([&] {
            pc::crt_clear_screen();
            pc::crt_write("first");
            ecla::screen_save();
            pc::crt_clear_screen();
            pc::crt_goto(3, 2);
            pc::crt_write("second");
            // Replaces the first save: the restore must bring back "second", not "first".
            ecla::screen_save();
            pc::crt_clear_screen();
            pc::crt_write("scribbled");
            // The window is narrowed after the save, which separates the two rules checked below:
            // the text returns to its old place on the screen, the cursor to its old place within
            // the window.
            pc::crt_window(1, 5, 80, 20);
            ecla::screen_restore();
        }),
                  testing_pc::RunEnd::returned());
        EXPECT_EQ(pc.row(2).substr(0, 8), "  second");
        // Nine blanks cover the length of "scribbled", so neither it nor "first" may be left in
        // the row.
        EXPECT_EQ(pc.row(1).substr(0, 9), std::string(9, ' '));
        // The stored cursor counts from 0: "second" starts at column 3 and fills columns 3 to 8,
        // which leaves the cursor at column 9, stored as 8.
        EXPECT_EQ(pc.machine.dos().crt().cursor_column, 8);
        EXPECT_EQ(pc.machine.dos().crt().cursor_row, 4 + 1); // row 2 of a window starting at row 5
    }
}
