#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "call/door_context.h"
#include "console/wait_key.h"
#include "pc/dos/crt.h"
#include "test_pc.h"

using ecla::ctx;
using testing_pc::RunEnd;
using testing_pc::TestPc;

namespace {

// Who sees the sysop's screen: a screen of the sysop's, nobody (a headless door), or a console
// socket nobody is attached to.
enum class Screen { watched, headless, unwatched_console };

// The console socket of a headless door while nobody is attached: it shows nothing.
class UnwatchedConsole : public pc::Display {
public:
    void present(const pc::Frame&) override {}
    void beep() override {}
    int input_fd() const override { return -1; }
    void read_keys(std::string&) override {}
    void suspend() override {}
    void resume() override {}
    bool has_keyboard() const override { return false; }
    bool shows_screen() const override { return false; }
};

pc::MachineConnections connections_for(Screen screen)
{
    pc::MachineConnections c;
    if (screen == Screen::headless) c.open_display = [] { return std::unique_ptr<pc::Display>{}; };
    if (screen == Screen::unwatched_console) c.open_display = [] { return std::make_unique<UnwatchedConsole>(); };
    return c;
}

// One step of the key wait's idle passes: the clock moves on, or the sysop types a key.
struct Pass {
    std::uint32_t advance_ms = 0;
    char key = 0;
};

struct WakeCase {
    const char* name;
    Screen screen;
    bool status_line;
    std::uint16_t idle_minutes;
    std::int16_t time_left;
    std::vector<Pass> passes; // taken at the idle waits before the one looked at
    int expected_ms;          // how long that wait may sleep
};
std::ostream& operator<<(std::ostream& os, const WakeCase& c) { return os << c.name; }

constexpr std::uint32_t noon_ms = 12u * 3600u * 1000u;

} // namespace

class WaitBound : public testing::TestWithParam<WakeCase> {};

// The key wait of a call that started at noon sharp, on the test PC's clock; every idle pass is
// one script step. The wait after the given passes is bounded by what is due next.
TEST_P(WaitBound, SleepsUntilTheNextThingDue)
{
    const WakeCase& c = GetParam();
    TestPc pc({}, connections_for(c.screen));
    pc.machine.clock().set(noon_ms);
    for (const Pass& pass : c.passes)
        pc.step([&pc, pass] {
            pc.machine.clock().advance(pass.advance_ms);
            if (pass.key) pc.machine.keyboard().keys().push_back(static_cast<std::uint8_t>(pass.key));
        });
    int seen = -2;
    pc.step([&] { seen = pc.last_wait_ms(); });
    EXPECT_EQ(pc.run_units([&] {
        ctx.call.local_mode = true;
        ctx.config.status_line_on = c.status_line;
        ctx.call.idle_limit = c.idle_minutes;
        ctx.call.time_left = c.time_left;
        ctx.call.time_adjust = 0;
        ctx.call.start_time = {12, 0, 0, 0};
        pc::crt_window(1, 1, 80, 24);
        for (;;) (void)ecla::wait_key();
    }),
              RunEnd::script_ran_out());
    EXPECT_EQ(seen, c.expected_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WaitBound,
    testing::Values(
        WakeCase{"WatchedScreenWakesOnTheNextSecond", Screen::watched, true, 0, 30, {}, 1000},
        WakeCase{"WatchedScreenWakesOnTheNextSecondFromWithinOne", Screen::watched, true, 2, 30, {{400}}, 600},
        // The minutes left change (and the time limit falls) only on a whole minute of the call.
        WakeCase{"HeadlessWakesWhenTheMinutesLeftChange", Screen::headless, true, 0, 30, {}, 60000},
        WakeCase{"HeadlessWakesWhenTheMinutesLeftChangeFromWithinOne", Screen::headless, true, 0, 30, {{20500}}, 39500},
        WakeCase{"HeadlessWakesOnTheSecondTheTimeLimitFalls", Screen::headless, true, 0, 1, {{59500}}, 500},
        // A key at 20 s: the warning is due at 80 s, before the minute at 120 s.
        WakeCase{"HeadlessWakesForTheIdleWarning", Screen::headless, true, 2, 30, {{20000, 'x'}, {41000}}, 19000},
        // Warned at 101 s of idle time (the pass at 121 s): the end is due at 120 s of it.
        WakeCase{"HeadlessWakesForTheIdleEnd", Screen::headless, true, 2, 30, {{20000, 'x'}, {101000}}, 19000},
        WakeCase{"UnwatchedConsoleIsHeadless", Screen::unwatched_console, true, 0, 30, {{20500}}, 39500},
        WakeCase{"NothingDueWakesAtMostOnceAMinute", Screen::headless, false, 0, 30, {{250}}, 59750}),
    [](const auto& info) { return std::string(info.param.name); });

// What a headless door has due comes on the second it is due: the time limit ends the call there.
TEST(WaitBound, HeadlessTimeLimitEndsTheCallOnItsSecond)
{
    TestPc pc({}, connections_for(Screen::headless));
    pc.machine.clock().set(noon_ms);
    std::vector<int> waits;
    pc.set_idle_action([&] {
        waits.push_back(pc.last_wait_ms());
        pc.machine.clock().advance(static_cast<std::uint32_t>(pc.last_wait_ms()));
    });
    EXPECT_EQ(pc.run_units([&] {
        ctx.call.local_mode = true;
        ctx.call.time_left = 2;
        ctx.call.time_adjust = 0;
        ctx.call.start_time = {12, 0, 0, 0};
        pc::crt_window(1, 1, 80, 24);
        for (;;) (void)ecla::wait_key();
    }),
              RunEnd::halted(0));
    EXPECT_EQ(waits, (std::vector<int>{60000, 60000})) << "two minutes, one wake a minute";
    EXPECT_EQ(pc.machine.clock().time_of_day().minute, 2);
    EXPECT_EQ(pc.machine.clock().time_of_day().second, 0);
    EXPECT_NE(pc.screen_at_halt.find("(*** Time limit exceeded ***)"), std::string::npos) << pc.screen_at_halt;
}
