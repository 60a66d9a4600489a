/*
 * Writes text through the crt calls on a test PC and compares the screen rows, attributes, bell
 * count and row count that result.
 */
#include <gtest/gtest.h>

#include "pc/dos/crt.h"
#include "test_pc.h"

using testing_pc::TestPc;

TEST(Crt, WrapsAndScrollsInsideTheWindowOnly)
{
    TestPc pc;
    EXPECT_EQ(pc.run_code([] {
        pc::crt_goto(1, 25);
        pc::crt_write("status");
        pc::crt_window(1, 1, 80, 24);
        for (int i = 1; i <= 24; ++i) pc::crt_write_line("line " + std::to_string(i));
        pc::crt_write(std::string(85, 'w'));
    }),
              testing_pc::RunEnd::returned());
    EXPECT_EQ(pc.row(1).substr(0, 6), "line 3");
    EXPECT_EQ(pc.row(23), std::string(80, 'w'));
    EXPECT_EQ(pc.row(24).substr(0, 6), "wwwww ");
    EXPECT_EQ(pc.row(25).substr(0, 6), "status");
}

TEST(Crt, ControlBytesActAndEveryOtherByteIsAGlyph)
{
    TestPc pc;
    EXPECT_EQ(pc.run_code([] { pc::crt_write("\bab\bc\rX\a\x1b[2J\x01"); }), testing_pc::RunEnd::returned());
    // The first backspace has nowhere to go, c replaces b, then X and the escape byte replace a
    // and c.
    EXPECT_EQ(pc.row(1).substr(0, 8), "X\x1b[2J\x01  ");
    EXPECT_EQ(pc.bell_count(), 1u);
}

TEST(Crt, ColoursSetTheAttribute)
{
    TestPc pc;
    EXPECT_EQ(pc.run_code([] {
        pc::crt_text_color(14);
        pc::crt_text_background(9);
        pc::crt_write("A");
        pc::crt_text_color(17);
        pc::crt_write("B");
    }),
              testing_pc::RunEnd::returned());
    // Background 9 keeps its low three bits, 1. Colour 17 is 16 + 1, and the 16 sets the blink
    // bit, 0x80.
    EXPECT_EQ(pc.attribute(1, 1), 0x1E);
    EXPECT_EQ(pc.attribute(2, 1), 0x91);
}

TEST(Crt, EightByEightFontModeGivesTheAdaptersRowCount)
{
    for (auto [adapter, rows] :
         {std::pair{pc::Adapter::vga, 50}, std::pair{pc::Adapter::ega, 43}, std::pair{pc::Adapter::cga, 25}}) {
        pc::MachineSettings s;
        s.video = adapter;
        TestPc pc(s);
        EXPECT_EQ(pc.run_code([] { pc::crt_text_mode(pc::TextModes::co80 + pc::TextModes::font8x8); }),
                  testing_pc::RunEnd::returned());
        EXPECT_EQ(pc.machine.dos().crt().rows, rows);
    }
}
