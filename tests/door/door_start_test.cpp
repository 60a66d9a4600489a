/*
 * Runs the door's start-up on a simulated PC with chosen command-line parameters and checks the
 * shared ecla::ctx.call record and the local screen. The table cases go through TestPc::run,
 * answer the name prompts with scripted keys and read ctx once the run has ended. Separate tests
 * cover the help text, which halts the program, and a direct call of door_start, which returns.
 * Configuration, parameters and keys have to be in place before a run starts.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "call/door_context.h"
#include "door/door_start.h"
#include "test_pc.h"
#include "util/screen_save.h"

using ecla::ctx;
using testing_pc::TestPc;

namespace {

// One start-up: parameters and keys go in, the other values are what the run must leave behind. A
// null screen_line means that no screen text is checked.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> parameters;
    std::vector<std::string> keys;
    const char* first;
    const char* last;
    int node;
    int access;
    const char* screen_line; // a line the local screen shows during start-up
};
std::ostream& operator<<(std::ostream& os, const CommandLineCase& c) { return os << c.name; }

} // namespace

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

// Each run stops at the title screen's prompt, where the script runs out.
TEST_P(CommandLine, StartsTheCallAsTheParametersSay)
{
    const CommandLineCase& c = GetParam();
    TestPc pc;
    pc.write_file("ecla.cfg", "SYSOPFIRST Marc\r\nSYSOPLAST Roy\r\n");
    // The cases without keys get their name from the configuration or from /M rather than from
    // typing.
    for (const std::string& k : c.keys) pc.keys(k);
    EXPECT_EQ(pc.run(c.parameters), testing_pc::RunEnd::script_ran_out());
    EXPECT_TRUE(ctx.call.local_mode);
    EXPECT_EQ(ctx.call.user_first_name, c.first);
    EXPECT_EQ(ctx.call.user_last_name, c.last);
    EXPECT_EQ(ctx.call.node_number, c.node);
    EXPECT_EQ(ctx.call.time_left, 120);
    EXPECT_EQ(ctx.call.graphics_level, 3);
    EXPECT_TRUE(ctx.call.ansi_on);
    EXPECT_EQ(ctx.call.access_level, c.access);
    // Searching for a null pointer is undefined, so cases without a line must skip this.
    if (c.screen_line) {
        EXPECT_NE(pc.screens_seen.find(c.screen_line), std::string::npos) << pc.screens_seen;
    }
}

// Typed names are stored in capitals and cut at 30 characters: long_name_cut types 26 letters and
// ten digits, and the stored name ends at 0123. The control-character case gives a length of 7
// because its second string holds a zero byte that would otherwise end it; the split literal keeps
// the letters ee out of the hex escape. With /M and then /L the maintenance name stays although
// names are typed, yet access is 255 and not 0.
INSTANTIATE_TEST_SUITE_P(
    Paths, CommandLine,
    testing::Values(
        CommandLineCase{"local", {"/L"}, {"ann\r", "lee\r"}, "ANN", "LEE", 1, 255, "Local mode operation enabled."},
        CommandLineCase{"local_lower_case",
                        {"/l"},
                        {"ann\r", "lee\r"},
                        "ANN",
                        "LEE",
                        1,
                        255,
                        "Please enter your first name:\n>ann\nPlease enter your last name:\n>"},
        CommandLineCase{"node_then_local",
                        {"3", "/L"},
                        {"ann\r", "lee\r"},
                        "ANN",
                        "LEE",
                        3,
                        255,
                        "Please enter your first name:\n>ann"},
        CommandLineCase{"long_name_cut",
                        {"/L"},
                        {"abcdefghijklmnopqrstuvwxyz0123456789\r", "x\r"},
                        "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123",
                        "X",
                        1,
                        255,
                        ">abcdefghijklmnopqrstuvwxyz0123\n"},
        CommandLineCase{"local_control_characters_not_stored",
                        {"/L"},
                        {"a\x03n\x1a\x7fn\x04\x1b\r", std::string("\x01l\x00\x3b"
                                                                  "ee\r",
                                                                  7)},
                        "ANN",
                        "LEE",
                        1,
                        255,
                        ">ann\n"},
        CommandLineCase{"sysop_fast_logon", {"/S"}, {}, "MARC", "ROY", 1, 255, nullptr},
        CommandLineCase{"sysop_lower_case", {"/s"}, {}, "MARC", "ROY", 1, 255, nullptr},
        CommandLineCase{"maintenance", {"/M"}, {}, "SYSTEM", "MAINT", 1, 0, nullptr},
        CommandLineCase{"help_word_is_maintenance", {"/help"}, {}, "SYSTEM", "MAINT", 1, 0, nullptr},
        CommandLineCase{"maintenance_then_local",
                        {"/M", "/L"},
                        {"ann\r", "lee\r"},
                        "SYSTEM",
                        "MAINT",
                        1,
                        255,
                        "Please enter your first name:"}),
    [](const testing::TestParamInfo<CommandLineCase>& i) { return std::string(i.param.name); });

TEST(CommandLineHelp, ShowsTheOptionsAndEnds)
{
    for (const char* help : {"?", "/?"}) {
        // A new PC for each spelling, so the second check can't be met by the first one's screen.
        TestPc pc;
        pc.write_file("ecla.cfg", "");
        EXPECT_EQ(pc.run({help, "/L"}), testing_pc::RunEnd::halted(0)) << help;
        EXPECT_NE(
            pc.screen_at_halt.find("   GateWarden -=- Command Line options\n\n            /L - Local mode\n"
                                   "            /M - Maintenance (optional)\n            /S - Sysop Fast-Logon\n"),
            std::string::npos)
            << pc.screen_at_halt;
        EXPECT_FALSE(ctx.call.local_mode) << "the help comes before the local switch";
    }
}

TEST(CommandLineHelp, OnlyTheExactFirstParameterAsksForHelp)
{
    TestPc pc;
    pc.write_file("ecla.cfg", "");
    // In second place the question mark asks for nothing, so start-up still wants both names.
    pc.keys("a\r");
    pc.keys("b\r");
    EXPECT_EQ(pc.run({"/L", "?"}), testing_pc::RunEnd::script_ran_out());
    EXPECT_TRUE(ctx.call.local_mode);
}

TEST(CommandLineFastLogon, NamesTheSysopOnTheLocalScreen)
{
    TestPc pc;
    pc.write_file("ecla.cfg", "SYSOPFIRST Marc\r\nSYSOPLAST Roy\r\n");
    // door_start is called directly below and not through run, so the parameters are placed in the
    // program by hand.
    pc.machine.dos().program().parameters = {"/S"};
    std::string shown;
    EXPECT_EQ(pc.run_units([&] {
        ecla::door_start("ecla.cfg");
        shown = pc.screen();
    }),
              testing_pc::RunEnd::returned());
    // Compares the text before the first three line ends in a row; without them find gives npos
    // and substr keeps the whole text.
    EXPECT_EQ(shown.substr(0, shown.find("\n\n\n")),
              "Local mode operation enabled.\n\nSysop Fast-Logon. Assuming user name of : MARC ROY\n\n"
              "GATEWARDEN door routines v1.0, released 22-Dec-2026\nWritten by the ecla developers");
}
