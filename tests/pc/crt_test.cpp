/*
 * Runs short programs of pc::crt_ calls inside TestPc and compares what they leave behind, such as
 * screen rows, attributes and bell count, with exact values. Columns and rows count from 1. The
 * last test puts in a display of its own to flood the keyboard queue.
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
    // The backspace at column 1 has no effect; the second lets c replace b. After the return, X
    // covers a and the escape byte covers c as a glyph.
    EXPECT_EQ(pc.run_code([] { pc::crt_write("\bab\bc\rX\a\x1b[2J\x01"); }), testing_pc::RunEnd::returned());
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
    // Background 9 keeps only its low three bits, 1, giving 0x1E with colour 14. Colour 17 is 16 +
    // 1, and the 16 becomes the blink bit 0x80: 0x80 + 0x10 + 1 = 0x91.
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

namespace {

// A sysop's keyboard that never stops: every look at it brings more keys, ordinary ones and
// extended ones (0 and a scan code).
class FloodingKeyboard : public pc::Display {
public:
    void present(const pc::Frame&) override {}
    void beep() override {}
    int input_fd() const override { return -1; }
    void read_keys(std::string& keys) override
    {
        // One look brings 2000 bytes: 500 two-byte keys and 1000 single ones. The explicit length
        // keeps the zero byte.
        for (int i = 0; i < 1500; ++i) keys += i % 3 == 0 ? std::string("\0\x3B", 2) : std::string("k");
        ++looks;
    }
    void suspend() override {}
    void resume() override {}
    int looks = 0;
};

} // namespace

// Keys beyond what the keyboard holds are dropped, whole: the queue stays bounded however fast
// they come, and an extended key is never cut from its scan code.
TEST(Crt, AKeyboardFloodIsBoundedAndKeepsExtendedKeysWhole)
{
    pc::MachineConnections connections;
    FloodingKeyboard* flooding = nullptr;
    connections.open_display = [&flooding]() -> std::unique_ptr<pc::Display> {
        auto display = std::make_unique<FloodingKeyboard>();
        flooding = display.get();
        return display;
    };
    testing_pc::TestPc pc({}, std::move(connections));
    std::size_t most = 0;
    std::string read;
    EXPECT_EQ(pc.run_code([&] {
        pc.machine.screen().settle();
        for (int round = 0; round < 10; ++round) {
            (void)pc::crt_key_pressed();
            most = std::max(most, pc.machine.keyboard().keys().size());
            for (int i = 0; i < 300 && pc::crt_key_pressed(); ++i) read.push_back(pc::crt_read_key());
        }
    }),
              testing_pc::RunEnd::returned());
    ASSERT_NE(flooding, nullptr);
    EXPECT_GE(flooding->looks, 10);
    EXPECT_LE(most, pc::KeyboardBuffer::room);
    // The queue must also come close to full, or the bound above would prove nothing. A two-byte
    // key that does not fit may leave a place empty.
    EXPECT_GT(most, pc::KeyboardBuffer::room - 3);
    // What was read is whole keys only: every 0 has its scan code after it.
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (read[i] != '\0') {
            ASSERT_EQ(read[i], 'k') << i;
            continue;
        }
        ASSERT_LT(i + 1, read.size());
        ASSERT_EQ(read[++i], '\x3B') << i;
    }
}
