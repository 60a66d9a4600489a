/*
 * Runs the com port information display as a program on the emulated PC and compares the screen
 * with the expected text, once for a remote call through FOSSIL and once for a local call with the
 * internal driver. Both tests fill the global ecla::ctx first, since the display takes its values
 * from there.
 */
#include <gtest/gtest.h>

#include <string>

#include "call/door_context.h"
#include "serial/com_port_information.h"
#include "test_pc.h"

namespace {

std::string shown(testing_pc::TestPc& pc)
{
    // Cuts the line ends at the bottom down to one: "INTERNAL\n\n\n" becomes "INTERNAL\n". Blank
    // lines above the text stay and are compared.
    std::string text = pc.screen();
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0) text.pop_back();
    return text;
}

TEST(ComPortInformation, ShowsTheCallOnTheLocalScreenThenPauses)
{
    testing_pc::TestPc pc;
    // The context is global, so values left by an earlier test would show up here unless it is
    // reset.
    ecla::ctx = ecla::DoorContext{};
    ecla::ctx.call.baud_rate = 38400;
    ecla::ctx.call.local_mode = false;
    ecla::ctx.call.graphics_level = 3;
    ecla::ctx.call.time_left = 45;
    ecla::ctx.call.com_port = 2;
    ecla::ctx.call.user_first_name = "JOHN";
    ecla::ctx.call.user_last_name = "SMITH";
    // The largest unsigned 16-bit value; shown as a signed one it would come out as -1.
    ecla::ctx.call.access_level = 65535;
    const pc::TimeOfDay before = pc.machine.clock().time_of_day();
    EXPECT_EQ(pc.run_code(ecla::show_com_port_information), testing_pc::RunEnd::returned());
    EXPECT_EQ(shown(pc), "\n"
                         "Com port information\n"
                         "    Baud rate: 38400\n"
                         "        Local: FALSE\n"
                         "     Graphics: 3\n"
                         "    Time left: 45\n"
                         "     Com Port: 2\n"
                         "         User: JOHN SMITH\n"
                         " Access level: 65535\n"
                         "\n"
                         "      IO Type: FOSSIL\n");
    // shown() has cut off the empty last line, so the cursor's row is what proves it was written.
    EXPECT_EQ(pc.machine.dos().crt().cursor_row, 12) << "twelve lines, each ended, the last one empty";
    const pc::TimeOfDay after = pc.machine.clock().time_of_day();
    // Counted in hundredths of a second: from 10.50 to 11.50 is 1150 - 1050 = 100.
    EXPECT_EQ(after.second * 100 + after.hundredths - (before.second * 100 + before.hundredths), 100)
        << "one pause of 1000 ms";
}

TEST(ComPortInformation, LocalCallNegativeValuesAndInternalDriver)
{
    testing_pc::TestPc pc;
    ecla::ctx = ecla::DoorContext{};
    ecla::ctx.call.local_mode = true;
    ecla::ctx.call.graphics_level = -1;
    // The smallest signed 16-bit value, which has to keep its sign and all its digits.
    ecla::ctx.call.time_left = -32768;
    ecla::ctx.call.com_port = 255;
    ecla::ctx.config.use_fossil = false;
    EXPECT_EQ(pc.run_code(ecla::show_com_port_information), testing_pc::RunEnd::returned());
    // Baud rate, user name and access level were not set, so these lines show a fresh context's
    // values: 0, nothing after "User:", and 0.
    EXPECT_EQ(shown(pc), "\n"
                         "Com port information\n"
                         "    Baud rate: 0\n"
                         "        Local: TRUE\n"
                         "     Graphics: -1\n"
                         "    Time left: -32768\n"
                         "     Com Port: 255\n"
                         "         User:\n"
                         " Access level: 0\n"
                         "\n"
                         "      IO Type: INTERNAL\n");
}

} // namespace
