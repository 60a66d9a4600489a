/*
 * Checks that read_door32_sys fills the call record from door32.sys and hands the caller's open
 * connection to COM1. HandleHost plays the host: it records requests and gives a line for handle 7
 * alone. The table makes its input with door32() and its expected record with remote(), wrapped in
 * local() for calls without a port. Further tests cover handles that end the run, a COM1 settled
 * beforehand, and machines with other serial set-ups. A HandleHost has to be created before its
 * TestPc, which reaches it through a callback.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "caller_line.h"
#include "door/drop_file_support.h"
#include "door/drop_files.h"

namespace {

using testing_pc::CallerLine;
using testing_pc::CallFields;
using testing_pc::dos_lines;

// The one handle the test PC's host has open.
constexpr int open_handle = 7;

struct HandleRequest {
    int handle = -1;
    pc::HandleProtocol protocol = pc::HandleProtocol::plain;
};

// A test PC whose host opens a caller's line on handle 7 only, and records what it was asked.
struct HandleHost {
    // Shared so that a test can compare pointers and see that COM1 got this very line.
    std::shared_ptr<CallerLine> caller = std::make_shared<CallerLine>();
    std::vector<HandleRequest> requests;

    pc::MachineConnections connections()
    {
        pc::MachineConnections c;
        // The callback captures this, so the HandleHost must outlive the machine that holds it and
        // stay at its address. Declaring host before pc in a test gives that order, as locals are
        // destroyed in reverse.
        c.open_handle_line = [this](int handle, pc::HandleProtocol protocol,
                                    std::string& error) -> std::shared_ptr<pc::Line> {
            // Recorded before the handle is judged, so a refused request is counted too.
            requests.push_back({handle, protocol});
            if (handle == open_handle) return caller;
            error = "Bad file descriptor";
            return nullptr;
        };
        return c;
    }
};

struct Door32Case {
    std::string name;
    std::string file_name;
    std::string content;
    CallFields expected;
    std::optional<pc::HandleProtocol> plugged; // what COM1 was given, nothing for a local call
};

std::ostream& operator<<(std::ostream& out, const Door32Case& c) { return out << c.name; }

// The eleven lines, with the ones the cases vary given.
std::string door32(std::string_view comm, std::string_view handle, std::string_view real, std::string_view alias,
                   std::string_view minutes = "60", std::string_view emulation = "1", std::string_view speed = "38400")
{
    return dos_lines({comm, handle, speed, "Mystic BBS v1.12 A47", "12", real, alias, "255", minutes, emulation, "3"});
}

CallFields remote(std::string first, std::string last, const std::function<void(CallFields&)>& change = {})
{
    CallFields f;
    f.user_first = std::move(first);
    f.user_last = std::move(last);
    f.bbs_name = "Mystic BBS v1.12 A47";
    f.com_port = 1;
    f.baud_rate = 38400;
    f.graphics_level = 3;
    f.ansi_on = true;
    f.access_level = 255;
    f.time_left = 60;
    f.node_number = 3;
    if (change) change(f);
    return f;
}

// Works on a copy and alters just mode and port; the speed stays as the file gave it.
CallFields local(CallFields f)
{
    f.local_mode = true;
    f.com_port = 0;
    return f;
}

constexpr auto telnet = pc::HandleProtocol::telnet;
constexpr auto plain = pc::HandleProtocol::plain;

std::vector<Door32Case> door32_cases()
{
    // An alias wins over the real name unless it is empty or blank, and the chosen name is split
    // at its first blank, so three words leave two in the last name. Comm type 2 asks for telnet
    // and 1 for plain; 0 and an unknown type such as 5 are local and ask for nothing. Emulation 1,
    // 4 and ANSI give colour, 0 and -1 don't.
    return {
        {"MysticTelnetAliasIsTheName", "door32.sys", door32("2", "7", "John Smith", "Johnny"), remote("Johnny", ""),
         telnet},
        {"SerialIsPlain", "door32.sys", door32("1", "7", "John Smith", "Johnny"), remote("Johnny", ""), plain},
        {"EmptyAliasGivesTheRealName", "door32.sys", door32("2", "7", "John van Dyke", ""), remote("John", "van Dyke"),
         telnet},
        {"BlankAliasGivesTheRealName", "door32.sys", door32("2", "7", "Ann Lee", "   "), remote("Ann", "Lee"), telnet},
        {"UpperCaseFileName", "DOOR32.SYS", door32("2", "7", "", "Sysop"), remote("Sysop", ""), telnet},
        {"SynchronetLayoutLfOnly", "door32.sys", "2\n7\n115200\nSynchronet 3.19b\n4\nMarie Curie\n\n90\n45\n0\n12\n",
         remote("Marie", "Curie",
                [](CallFields& f) {
                    f.bbs_name = "Synchronet 3.19b";
                    // The record's speed keeps 16 bits: 115200 - 65536 = 49664.
                    f.baud_rate = 115200 & 0xFFFF;
                    f.access_level = 90;
                    f.time_left = 45;
                    f.graphics_level = 1;
                    f.ansi_on = false;
                    f.node_number = 12;
                }),
         telnet},
        {"LocalCallTouchesNoPort", "door32.sys", door32("0", "0", "Sysop Name", "", "120", "1", "0"),
         local(remote("Sysop", "Name",
                      [](CallFields& f) {
                          f.baud_rate = 0;
                          f.time_left = 120;
                      })),
         std::nullopt},
        {"UnknownCommTypeIsLocal", "door32.sys", door32("5", "7", "Ann Lee", ""), local(remote("Ann", "Lee")),
         std::nullopt},
        {"EmulationAboveOneIsColour", "door32.sys", door32("2", "7", "Ann Lee", "", "60", "4"), remote("Ann", "Lee"),
         telnet},
        {"EmulationWordAnsiIsColour", "door32.sys", door32("2", "7", "Ann Lee", "", "60", "ANSI"), remote("Ann", "Lee"),
         telnet},
        {"EmulationWordAsciiIsNone", "door32.sys", door32("2", "7", "Ann Lee", "", "60", " ascii "),
         remote("Ann", "Lee",
                [](CallFields& f) {
                    // The word is recognised in lower case and with blanks around it.
                    f.graphics_level = 1;
                    f.ansi_on = false;
                }),
         telnet},
        {"NegativeEmulationIsNoColour", "door32.sys", door32("2", "7", "Ann Lee", "", "60", "-1"),
         remote("Ann", "Lee",
                [](CallFields& f) {
                    f.graphics_level = 1;
                    f.ansi_on = false;
                }),
         telnet},
        {"MinutesBeyondTheTimeTakeItsEnd", "door32.sys", door32("2", "7", "Ann Lee", "", "99999"),
         remote("Ann", "Lee", [](CallFields& f) { f.time_left = 32767; }), telnet},
        {"MinutesThatFitKeepTheirSign", "door32.sys", door32("2", "7", "Ann Lee", "", "-20"),
         remote("Ann", "Lee", [](CallFields& f) { f.time_left = -20; }), telnet},
        {"NamesCutAt30", "door32.sys", door32("2", "7", "", std::string(35, 'a') + " " + std::string(35, 'b')),
         remote(std::string(30, 'a'), std::string(30, 'b')), telnet},
        {"HandleWithBlanksAround", "door32.sys", door32("2", " 7 ", "Ann Lee", ""), remote("Ann", "Lee"), telnet},
        {"EndsAfterTheHandle", "door32.sys", dos_lines({"2", "7"}),
         remote("", "",
                [](CallFields& f) {
                    f.bbs_name = "";
                    f.baud_rate = f.access_level = f.time_left = f.node_number = 0;
                    f.graphics_level = 1;
                    f.ansi_on = false;
                }),
         telnet},
        {"JunkIsALocalCallOfNobody", "door32.sys", "\x01\xFF garbage\r\n\x1B[2J\r\n",
         local(remote("", "",
                      [](CallFields& f) {
                          // The first line is no known comm type, so the call is local; the file
                          // has just two lines, so the later values are empty or 0.
                          f.bbs_name = "";
                          f.baud_rate = f.access_level = f.time_left = f.node_number = 0;
                          f.graphics_level = 1;
                          f.ansi_on = false;
                      })),
         std::nullopt},
    };
}

class Door32SysReader : public testing::TestWithParam<Door32Case> {};

TEST_P(Door32SysReader, FillsCallFieldsAndPlugsTheHandleIntoCom1)
{
    const Door32Case& c = GetParam();
    HandleHost host;
    testing_pc::TestPc pc({}, host.connections());
    pc.write_file(c.file_name, c.content);
    const testing_pc::RunEnd code = testing_pc::run_reader(pc, ecla::read_door32_sys);
    EXPECT_EQ(code, testing_pc::RunEnd::returned());
    EXPECT_EQ(testing_pc::call_fields(ecla::ctx.call), c.expected);
    if (c.plugged) {
        // Has to be an ASSERT: the next lines index requests[0], which an empty vector doesn't
        // have.
        ASSERT_EQ(host.requests.size(), 1u);
        EXPECT_EQ(host.requests[0].handle, open_handle);
        EXPECT_EQ(host.requests[0].protocol, *c.plugged);
        // Index 0 is COM1. Equal pointers show that the host's own line was plugged in.
        EXPECT_EQ(pc.machine.lines().shared_line(0), host.caller);
    } else {
        EXPECT_TRUE(host.requests.empty());
        EXPECT_EQ(pc.machine.lines().shared_line(0), nullptr);
    }
    // rfind from position 0 tests for a prefix; an unknown comm type adds a second line, which
    // UnknownCommTypeIsReported compares in full.
    EXPECT_EQ(testing_pc::screen_text(pc).rfind("Opening file \"door32.sys\"\n", 0), 0u) << testing_pc::screen_text(pc);
    testing_pc::export_seed("fuzz_door32_sys", c.name, c.content);
}

INSTANTIATE_TEST_SUITE_P(Cases, Door32SysReader, testing::ValuesIn(door32_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Door32SysReader, UnknownCommTypeIsReported)
{
    HandleHost host;
    testing_pc::TestPc pc({}, host.connections());
    pc.write_file("door32.sys", door32("3", "7", "Ann Lee", ""));
    EXPECT_EQ(testing_pc::run_reader(pc, ecla::read_door32_sys), testing_pc::RunEnd::returned());
    EXPECT_EQ(testing_pc::screen_text(pc),
              "Opening file \"door32.sys\"\ndoor32.sys: comm type 3 is not 0, 1 or 2; taken as a local call\n");
}

// host_asked tells a handle the host refused from one the reader turned down itself; message is
// the text without the prefix that standard error adds.
struct BadHandleCase {
    std::string name;
    std::string handle_line;
    bool host_asked;
    std::string message;
};

std::ostream& operator<<(std::ostream& out, const BadHandleCase& c) { return out << c.name; }

class Door32SysBadHandle : public testing::TestWithParam<BadHandleCase> {};

// Nothing reaches a caller and start-up goes no further: the board's log and the sysop learn why.
TEST_P(Door32SysBadHandle, IsReportedOnTheScreenAndStandardErrorAndEndsTheRun)
{
    const BadHandleCase& c = GetParam();
    HandleHost host;
    testing_pc::TestPc pc({}, host.connections());
    pc.write_file("door32.sys", door32("2", c.handle_line, "Ann Lee", ""));
    // The assignment after the reader is a marker: bbs_type turns 99 if the reader returns rather
    // than halts.
    const testing_pc::RunEnd code = testing_pc::run_reader(pc, [] {
        ecla::read_door32_sys();
        ecla::ctx.call.bbs_type = 99; // not reached
    });
    const std::vector<std::string>& stderr_lines = pc.machine.dos().program().standard_error;
    EXPECT_EQ(code, testing_pc::RunEnd::halted(0));
    EXPECT_NE(ecla::ctx.call.bbs_type, 99) << "the reader halts";
    EXPECT_EQ(host.requests.size(), c.host_asked ? 1u : 0u);
    EXPECT_EQ(pc.machine.lines().shared_line(0), nullptr);
    EXPECT_EQ(testing_pc::screen_text(pc), "Opening file \"door32.sys\"\n" + c.message + "\n");
    // The same message goes to both places; comparing with a one-element vector also rules out
    // further lines.
    EXPECT_EQ(stderr_lines, std::vector<std::string>{"ecla: " + c.message});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Door32SysBadHandle,
    testing::Values(BadHandleCase{"NotOpen", "9", true, "door32.sys: handle 9 is not an open connection"},
                    BadHandleCase{"Negative", "-1", false, "door32.sys: handle -1 is not an open connection"},
                    BadHandleCase{"Beyond16Bits", "65536", false, "door32.sys: handle 65536 is not an open connection"},
                    BadHandleCase{"Empty", "", false, "door32.sys: line 2 holds no handle number"},
                    BadHandleCase{"NotANumber", "socket", false, "door32.sys: line 2 holds no handle number"}),
    [](const auto& info) { return info.param.name; });

struct SysopLineCase {
    std::string name;
    std::string comm_type;
    std::string handle;
};

std::ostream& operator<<(std::ostream& out, const SysopLineCase& c) { return out << c.name; }

class Door32SysSysopLine : public testing::TestWithParam<SysopLineCase> {};

// With a line on COM1 (ECLA_COM1=stdio, say) the call is the caller's on that line whatever the
// board wrote, and line 2 is never looked at.
TEST_P(Door32SysSysopLine, CarriesTheCallAndTheHandleIsLeftAlone)
{
    const SysopLineCase& c = GetParam();
    HandleHost host;
    pc::MachineSettings settings;
    // Marks COM1 as settled by configuration. Together with the line plugged in below, before the
    // reader runs, this is the state the reader must leave alone.
    settings.com_given[0] = true;
    testing_pc::TestPc pc(settings, host.connections());
    auto configured = std::make_shared<CallerLine>();
    pc.machine.plug_line(0, configured);
    pc.write_file("DOOR32.SYS", door32(c.comm_type, c.handle, "Ann Lee", ""));
    EXPECT_EQ(testing_pc::run_reader(pc, ecla::read_door32_sys), testing_pc::RunEnd::returned());
    EXPECT_TRUE(host.requests.empty());
    EXPECT_EQ(pc.machine.lines().shared_line(0), configured);
    EXPECT_FALSE(ecla::ctx.call.local_mode);
    EXPECT_EQ(ecla::ctx.call.com_port, 1);
    // The same record for comm type 0 too: a caller on COM1 and not a local call.
    EXPECT_EQ(testing_pc::call_fields(ecla::ctx.call), remote("Ann", "Lee"));
    // gtest evaluates the streamed message on failure alone, so front() isn't reached while the
    // vector is empty.
    EXPECT_TRUE(pc.machine.dos().program().standard_error.empty()) << pc.machine.dos().program().standard_error.front();
}

// Without the configured line, comm type 0 would make the call local and the handles -1, empty and
// socket would halt a remote one.
INSTANTIATE_TEST_SUITE_P(Boards, Door32SysSysopLine,
                         testing::Values(SysopLineCase{"TelnetWithAnOpenHandle", "2", "7"},
                                         SysopLineCase{"LocalCommTypeNoHandle", "0", "-1"},
                                         SysopLineCase{"LocalCommTypeWithTheSocketsNumber", "0", "7"},
                                         SysopLineCase{"TelnetWithNoHandle", "2", "-1"},
                                         SysopLineCase{"SerialWithAnEmptyHandle", "1", ""},
                                         SysopLineCase{"TelnetWithJunkForAHandle", "2", "socket"}),
                         [](const auto& info) { return info.param.name; });

TEST(Door32SysReader, APortSetToNothingStaysEmpty)
{
    HandleHost host;
    pc::MachineSettings settings;
    settings.com_given[0] = true; // ECLA_COM1=none
    testing_pc::TestPc pc(settings, host.connections());
    pc.write_file("door32.sys", door32("2", "7", "Ann Lee", ""));
    // Unlike a bad handle this does not halt: the port counts as settled though nothing is plugged
    // in.
    EXPECT_EQ(testing_pc::run_reader(pc, ecla::read_door32_sys), testing_pc::RunEnd::returned());
    EXPECT_TRUE(host.requests.empty());
    EXPECT_EQ(pc.machine.lines().shared_line(0), nullptr);
}

TEST(Door32SysReader, AMachineThatCannotTakeOverHandlesSaysSo)
{
    // No connections are passed, so this machine has no callback that opens handles. 7 is a proper
    // number, yet the run halts, with a message of its own.
    testing_pc::TestPc pc;
    pc.write_file("door32.sys", door32("2", "7", "Ann Lee", ""));
    EXPECT_EQ(testing_pc::run_reader(pc, ecla::read_door32_sys), testing_pc::RunEnd::halted(0));
    EXPECT_EQ(pc.machine.dos().program().standard_error,
              std::vector<std::string>{"ecla: door32.sys: the serial port cannot take over handle 7"});
}

} // namespace

namespace {

TEST(Door32SysReader, ThePlainBiosSerialServiceTakesOverHandlesToo)
{
    HandleHost host;
    pc::MachineSettings settings;
    // With fossil off, the handle must still end up as COM1's line.
    settings.fossil = false;
    testing_pc::TestPc pc(settings, host.connections());
    pc.write_file("door32.sys", door32("2", "7", "Ann Lee", ""));
    EXPECT_EQ(testing_pc::run_reader(pc, ecla::read_door32_sys), testing_pc::RunEnd::returned());
    EXPECT_EQ(pc.machine.lines().shared_line(0), host.caller);
}

} // namespace
