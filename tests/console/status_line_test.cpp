/*
 * Checks what the status line puts on row 25 of the screen and when it ends the call for lack of
 * time. The tests set the simulated clock, fill the shared ctx through start_call inside a run,
 * call update_status_line, and then read the cells and colours back from the test PC. Setting the
 * clock to another time between the call's start and the update stands for the time that has
 * passed. The elapsed-time arithmetic underneath is also tested directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "call/door_context.h"
#include "console/status_line.h"
#include "pc/dos/crt.h"
#include "pc/dos/memory.h"
#include "test_pc.h"

using ecla::ctx;
using testing_pc::TestPc;

namespace {

// Milliseconds since midnight, the unit the test clock is set in. The parts are simply summed, so
// a seconds value of 60 carries into the next minute: at(12, 0, 60) is 12:01:00.
std::uint32_t at(int h, int m, int s) { return static_cast<std::uint32_t>(((h * 60 + m) * 60 + s) * 1000); }

// A call as start-up leaves it: the status row kept out of the text window.
void start_call(int h, int m, int s, std::int16_t time_left, std::int16_t adjust)
{
    ctx.call.user_first_name = "JEAN";
    ctx.call.user_last_name = "DUPONT";
    ctx.run.door_title = "Gate Warden";
    ctx.call.node_number = 1;
    ctx.call.time_left = time_left;
    ctx.call.time_adjust = adjust;
    ctx.call.start_time = {static_cast<std::uint16_t>(h), static_cast<std::uint16_t>(m), static_cast<std::uint16_t>(s),
                           0};
    ctx.call.local_mode = true;
    // Leaves row 25 outside the text window, so ordinary output scrolls above the status row and
    // does not push it away.
    pc::crt_window(1, 1, 80, 24);
}

struct CountdownCase {
    const char* name;
    int start_h, start_m, start_s;
    int now_h, now_m, now_s;
    std::int16_t time_left, time_adjust;
    const char* field;
};
std::ostream& operator<<(std::ostream& os, const CountdownCase& c) { return os << c.name; }

} // namespace

class Countdown : public testing::TestWithParam<CountdownCase> {};

TEST_P(Countdown, ShowsMinutesAndSecondsLeft)
{
    const CountdownCase& c = GetParam();
    TestPc pc;
    pc.machine.clock().set(at(c.now_h, c.now_m, c.now_s));
    // The expected end looks only at the minutes granted, not at the time passed; this holds
    // because each case with a minute or more granted also has at least one left at its "now".
    EXPECT_EQ(pc.run_units([&] {
        start_call(c.start_h, c.start_m, c.start_s, c.time_left, c.time_adjust);
        ecla::update_status_line();
    }),
              c.time_left + c.time_adjust < 1 ? testing_pc::RunEnd::halted(0) : testing_pc::RunEnd::returned())
        << "the time is up, and the call ends, only when no minute is left";
    // Columns 70 to 80. The field is padded to 11 cells, so leftovers after the countdown would
    // fail too. In the case where the time is up the row is still read, which shows that the
    // countdown is drawn before the call ends.
    EXPECT_EQ(pc.row(25).substr(69, 11), std::string(c.field) + std::string(11 - std::strlen(c.field), ' '));
}

// The minutes are those granted, less the whole minutes passed, less one; the seconds are 60 less
// the odd seconds, so a full minute shows as 60 and never as 0. For over_an_hour, 62 min 30 s have
// passed: 90 - 62 - 1 = 27 and 60 - 30 = 30, giving 27:30. With nothing granted the minutes are
// -1, shown as the unsigned 16-bit 65535. Seconds have no leading zero, and the trailing spaces
// wipe longer old text.
INSTANTIATE_TEST_SUITE_P(Table, Countdown,
                         testing::Values(CountdownCase{"at_start", 10, 0, 0, 10, 0, 0, 30, 0, "29:60   "},
                                         CountdownCase{"one_second", 10, 0, 0, 10, 0, 1, 30, 0, "29:59   "},
                                         CountdownCase{"fifty_nine_seconds", 10, 0, 0, 10, 0, 59, 30, 0, "29:1   "},
                                         CountdownCase{"one_minute", 10, 0, 0, 10, 1, 0, 30, 0, "28:60   "},
                                         CountdownCase{"sixty_one_seconds", 10, 0, 0, 10, 1, 1, 30, 0, "28:59   "},
                                         CountdownCase{"over_an_hour", 10, 0, 0, 11, 2, 30, 90, 0, "27:30   "},
                                         CountdownCase{"past_midnight", 23, 58, 0, 0, 1, 30, 30, 0, "26:30   "},
                                         CountdownCase{"two_up_arrows", 10, 0, 0, 10, 0, 0, 30, 4, "33:60   "},
                                         CountdownCase{"down_arrows", 10, 0, 0, 10, 0, 0, 30, -6, "23:60   "},
                                         CountdownCase{"unsigned_when_negative", 10, 0, 0, 10, 0, 0, 0, 0,
                                                       "65535:60  "}),
                         [](const testing::TestParamInfo<CountdownCase>& i) { return std::string(i.param.name); });

TEST(StatusLine, DrawsTheFixedPartOnceInTheStatusColoursAndPutsTheScreenBack)
{
    TestPc pc;
    pc.machine.clock().set(at(10, 0, 0));
    EXPECT_EQ(pc.run_units([&] {
        start_call(10, 0, 0, 30, 0);
        ctx.config.filter_allow = true;
        ctx.config.status_fore = 14;
        ctx.config.status_back = 1;
        pc::crt_text_color(12);
        ctx.console.local_fore = 12;
        pc::crt_goto(5, 7);
        ecla::update_status_line();
        EXPECT_EQ(pc::crt_where_x(), 5);
        EXPECT_EQ(pc::crt_where_y(), 7);
        // The update must hand the window back ending at row 24, or later door output could run
        // into the status row.
        EXPECT_EQ(pc.machine.dos().crt().window_bottom, 24);
        EXPECT_EQ(ctx.console.local_fore, 12);
        EXPECT_EQ(pc::crt_text_attr(), 0x0C);
        pc::crt_write("x");
        EXPECT_TRUE(pc.machine.screen().frame().cursor_visible);
        pc.machine.clock().set(at(10, 0, 5));
        // A changed name shows whether the second update draws the fixed part again; five seconds
        // later only the countdown may differ.
        ctx.call.user_first_name = "OTHER";
        ecla::update_status_line();
    }),
              testing_pc::RunEnd::returned());
    const std::string row = pc.row(25);
    EXPECT_EQ(row.substr(0, 12), "JEAN DUPONT ") << "the names are drawn once";
    EXPECT_EQ(row.substr(29, 21), "Gate Warden - Node 1 ");
    EXPECT_EQ(row.substr(63, 5), "F-OFF");
    EXPECT_EQ(row.substr(69, 8), "29:55   ");
    // Background 1 in the high four bits and foreground 14 in the low four give 0x1E.
    EXPECT_EQ(pc.attribute(1, 25), 0x1E);
    EXPECT_EQ(pc.attribute(80, 25), 0x1E) << "the whole row is cleared in the status colours";
    EXPECT_EQ(pc.attribute(5, 7), 0x0C);
}

// A run within the same second finds the row as it drew it and leaves it; whatever changed the
// countdown's cells or colours since (a restored screen, the sysop's colours) is drawn again.
TEST(StatusLine, RedrawsTheCountdownWhateverChangedItOnTheScreen)
{
    for (pc::Adapter adapter : {pc::Adapter::vga, pc::Adapter::mda}) {
        pc::MachineSettings settings;
        settings.video = adapter;
        TestPc pc(settings);
        pc.machine.clock().set(at(10, 0, 7));
        const std::uint16_t segment = adapter == pc::Adapter::mda ? 0xB000 : 0xB800;
        // Each cell is a character byte followed by its colour byte, 80 cells to a row. Cell 69 of
        // row 24, counted from 0, is at offset (24 * 80 + 69) * 2 = 3978: the first digit of the
        // minutes.
        const pc::FarPtr minutes_cell{segment, (24 * 80 + 69) * 2};
        const pc::FarPtr seconds_cell{segment, (24 * 80 + 73) * 2};
        std::string overwritten, recoloured;
        EXPECT_EQ(pc.run_units([&] {
            start_call(10, 0, 0, 30, 0);
            ctx.config.status_fore = 14;
            ctx.config.status_back = 1;
            ecla::update_status_line();
            // Same second, nothing changed: this update takes the path that leaves the row alone.
            ecla::update_status_line();
            pc::poke(minutes_cell, 'X');
            // The odd offset changes only the colour of the last seconds digit; its character
            // stays right, so comparing the text alone would miss this.
            pc::poke(pc::FarPtr{seconds_cell.segment, static_cast<std::uint16_t>(seconds_cell.offset + 1)}, 0x07);
            ecla::update_status_line();
            overwritten = pc.row(25).substr(69, 8);
            ctx.config.status_fore = 15;
            ecla::update_status_line();
            recoloured = pc.row(25).substr(69, 8);
        }),
                  testing_pc::RunEnd::returned());
        EXPECT_EQ(overwritten, "29:53   ") << "segment " << segment;
        EXPECT_EQ(recoloured, "29:53   ") << "segment " << segment;
        EXPECT_EQ(pc.attribute(70, 25), 0x1F) << "segment " << segment;
        EXPECT_EQ(pc.attribute(74, 25), 0x1F) << "segment " << segment;
        EXPECT_EQ(pc.attribute(1, 25), 0x1E) << "the fixed part is drawn once, segment " << segment;
    }
}

TEST(StatusLine, FilterFieldFollowsTheToggleOnlyWhenAllowed)
{
    for (bool allowed : {false, true}) {
        TestPc pc;
        std::string on, off;
        EXPECT_EQ(pc.run_units([&] {
            start_call(12, 0, 0, 30, 0);
            ctx.config.filter_allow = allowed;
            ecla::update_status_line();
            ctx.console.filter_on = true;
            ecla::update_status_line();
            on = pc.row(25).substr(63, 5);
            ctx.console.filter_on = false;
            ecla::update_status_line();
            off = pc.row(25).substr(63, 5);
        }),
                  testing_pc::RunEnd::returned());
        // The trailing space in "F-ON " covers the last letter of "F-OFF". When the filter is not
        // allowed, the five cells stay blank whatever the toggle says.
        EXPECT_EQ(on, allowed ? "F-ON " : "     ");
        EXPECT_EQ(off, allowed ? "F-OFF" : "     ");
    }
}

TEST(StatusLine, TimeLimitEndsTheCallAtTheFirstCheckUnderOneMinute)
{
    for (auto [seconds, ends] : {std::pair{59, false}, std::pair{60, true}}) {
        TestPc pc;
        pc.machine.clock().set(at(12, 0, seconds));
        bool returned = false;
        const testing_pc::RunEnd code = pc.run_units([&] {
            // One minute is granted at 12:00:00. At 59 s no whole minute has passed and the call
            // goes on; at 60 s none is left.
            start_call(12, 0, 0, 1, 0);
            ecla::update_status_line();
            returned = true;
        });
        EXPECT_EQ(code, ends ? testing_pc::RunEnd::halted(0) : testing_pc::RunEnd::returned());
        // Ending the call leaves the body from inside update_status_line, so the flag after it
        // stays false.
        EXPECT_EQ(returned, !ends) << seconds;
        EXPECT_EQ(pc.screen_at_halt.find("(*** Time limit exceeded ***)") != std::string::npos, ends)
            << pc.screen_at_halt;
    }
}

TEST(StatusLine, ElapsedTimeAcrossMidnight)
{
    // The present time comes first, then the start. A present earlier in the day than the start
    // means midnight has passed: 2 minutes before it and 2 min 5 s after it make 4:05.
    const ecla::ElapsedTime e = ecla::elapsed_time(0, 2, 5, 23, 58, 0);
    EXPECT_EQ(e.hours, 0);
    EXPECT_EQ(e.minutes, 4);
    EXPECT_EQ(e.seconds, 5);
    const ecla::ElapsedTime long_call = ecla::elapsed_time(13, 30, 0, 11, 0, 1);
    EXPECT_EQ(long_call.hours, 2);
    EXPECT_EQ(long_call.minutes, 29);
    EXPECT_EQ(long_call.seconds, 59);
}
