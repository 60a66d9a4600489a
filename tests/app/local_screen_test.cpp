#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "caller_line.h"
#include "door/drop_file_support.h"
#include "test_pc.h"

using testing_pc::CallerLine;
using testing_pc::dos_lines;
using testing_pc::TestPc;

namespace {

// A host whose sysop's screen is opened late, as the real one is; it records when it was asked
// (how many handles had been taken over by then) and gives no screen, as a headless door has.
struct LateScreenHost {
    std::shared_ptr<CallerLine> caller = std::make_shared<CallerLine>();
    std::vector<int> handles;
    int screen_asked_after = -1;
    int times_asked = 0;

    pc::MachineConnections connections(bool caller_on_com1)
    {
        pc::MachineConnections c;
        if (caller_on_com1) c.lines[0] = caller;
        c.open_handle_line = [this](int handle, pc::HandleProtocol, std::string&) -> std::shared_ptr<pc::Line> {
            handles.push_back(handle);
            return handle == 5 ? caller : nullptr;
        };
        c.open_display = [this]() -> std::unique_ptr<pc::Display> {
            ++times_asked;
            screen_asked_after = static_cast<int>(handles.size());
            return nullptr;
        };
        return c;
    }
};

// The sysop's screen is settled only once the drop file has handed over the caller's line, so a
// host can tell the caller's terminal from the sysop's; it is asked once.
TEST(LocalScreen, IsOpenedOnlyAfterTheDropFileHandedOverTheLine)
{
    LateScreenHost host;
    TestPc pc({}, host.connections(false));
    pc.write_file("ecla.cfg", "BBSTYPE DOOR32\r\n");
    pc.write_file("ecla.reg", "Le Bistrot\r\nN\r\n");
    pc.write_file("door32.sys", "2\r\n5\r\n38400\r\nBoard\r\n1\r\nJean Dupont\r\n\r\n30\r\n45\r\n1\r\n2\r\n");
    EXPECT_EQ(pc.run(), testing_pc::RunEnd::script_ran_out());
    EXPECT_EQ(host.handles, std::vector<int>{5});
    EXPECT_EQ(host.screen_asked_after, 1);
    EXPECT_EQ(host.times_asked, 1);
    EXPECT_NE(host.caller->sent().find("GATEWARDEN"), std::string::npos) << host.caller->sent();
}

struct KeyboardlessCase {
    const char* name;
    const char* board;
    const char* file;
    std::string content;
    std::vector<std::string> parameters;
    bool caller_on_com1;
    const char* why; // what standard error says made the call local
};
std::ostream& operator<<(std::ostream& os, const KeyboardlessCase& c) { return os << c.name; }

class KeyboardlessLocalCall : public testing::TestWithParam<KeyboardlessCase> {};

// A local call on a PC without the sysop's screen would wait for keys nobody can type: it ends
// at once, exit code 0, saying what made it local, on the screen, on standard error and in the log.
TEST_P(KeyboardlessLocalCall, EndsAtOnceSayingWhy)
{
    const KeyboardlessCase& c = GetParam();
    LateScreenHost host;
    pc::MachineSettings settings;
    TestPc probe;
    settings.log = (probe.dir / "calls.log").string();
    TestPc pc(settings, host.connections(c.caller_on_com1));
    pc.write_file("ecla.cfg", std::string("BBSTYPE ") + c.board + "\r\n");
    if (*c.file) pc.write_file(c.file, c.content);
    EXPECT_EQ(pc.run(c.parameters), testing_pc::RunEnd::halted(0));
    const std::string tail = ", so the call is local, but there is no sysop's screen to take it on";
    const std::vector<std::string>& errors = pc.machine.dos().program().standard_error;
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().rfind(std::string("ecla: ") + c.why + tail, 0), 0u) << errors.back();
    EXPECT_NE(pc.screen_at_halt.find(c.why + tail.substr(0, 20)), std::string::npos) << pc.screen_at_halt;
    std::ifstream log(settings.log);
    const std::string logged{std::istreambuf_iterator<char>(log), {}};
    EXPECT_NE(logged.find("end=\"configuration error\""), std::string::npos) << logged;
    std::string quoted; // as the log's field writes it
    for (const char ch : std::string(c.why)) quoted += ch == '"' ? std::string("\\x22") : std::string(1, ch);
    const std::size_t said = logged.find(" said=\"");
    ASSERT_NE(said, std::string::npos) << logged;
    EXPECT_NE(logged.find(quoted, said), std::string::npos) << logged;
    EXPECT_EQ(host.caller->sent(), "") << "the caller got something of a local call";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, KeyboardlessLocalCall,
    testing::Values(
        KeyboardlessCase{"local_switch", "QUICK", "", "", {"/L"}, false, "the command line asks for local mode (/L)"},
        KeyboardlessCase{"fast_logon", "QUICK", "", "", {"/S"}, false, "the command line asks for local mode (/S)"},
        KeyboardlessCase{"door_sys_com0",
                         "DOORSYS",
                         "DOOR.SYS",
                         dos_lines({"COM0:", "2400", "8", "1"}, 31),
                         {},
                         false,
                         "DOOR.SYS line 1 is \"COM0:\""},
        KeyboardlessCase{"dorinfo_local",
                         "QUICK",
                         "DORINFO1.DEF",
                         dos_lines({"BOARD", "SYSOP", "NAME", "COM1", "LOCAL", "0", "JEAN", "DUPONT"}, 13),
                         {"1"},
                         false,
                         "DORINFO1.DEF line 5 is \"LOCAL\""},
        KeyboardlessCase{"door32_comm_type_3",
                         "DOOR32",
                         "door32.sys",
                         dos_lines({"3", "5", "38400", "Board", "1", "Jean Dupont"}, 11),
                         {},
                         false,
                         "door32.sys line 1 (comm type) is 3"}),
    [](const testing::TestParamInfo<KeyboardlessCase>& i) { return std::string(i.param.name); });

} // namespace
