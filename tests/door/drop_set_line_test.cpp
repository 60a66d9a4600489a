#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "call/door_context.h"
#include "caller_line.h"
#include "door/drop_file_support.h"
#include "pc/machine/machine.h"
#include "test_pc.h"

using testing_pc::dos_lines;
using testing_pc::TestPc;

namespace {

// A PCBoard 14 record: blanks but the graphics, speed, names, minutes and port fields.
std::string pcboard_14(std::string speed, char port)
{
    std::string r(128, ' ');
    r[11] = 'Y';
    r.replace(18, 5, speed.append(5, ' ').substr(0, 5));
    r.replace(25, 4, "JEAN");
    r.replace(84, 11, "JEAN DUPONT");
    r[109] = 45;
    r[110] = 0;
    r[125] = port;
    return r;
}

// A PCBoard 12 record with the local speed code.
std::string pcboard_12_local()
{
    std::string r(128, ' ');
    r[10] = 'L';
    r.replace(14, 11, "JEAN DUPONT");
    r[57] = '1';
    r.replace(72, 4, testing_pc::mbf_bytes(1000));
    r.replace(76, 4, testing_pc::mbf_bytes(3600));
    r.replace(80, 4, testing_pc::mbf_bytes(1600));
    return r;
}

std::string dorinfo(const char* port, const char* speed)
{
    return dos_lines({"LE BISTROT", "NORDO", "VELTA", port, speed, "0", "jean", "dupont", "PARIS", "2", "50", "30"});
}

struct SetLineCase {
    const char* name;
    const char* board;
    const char* file;
    std::string content;
    std::vector<int> lines; // the ports (1 = COM1) that have a line set
    int port;               // the port the call is taken on
};
std::ostream& operator<<(std::ostream& os, const SetLineCase& c) { return os << c.name; }

class SetLine : public testing::TestWithParam<SetLineCase> {};

// Every family's way of marking a call local gives way to a line the sysop set: the call is the
// caller's on that line (boards that hand their doors the caller on standard I/O or a socket of
// their own write such marks), and nothing says the call runs local.
TEST_P(SetLine, WinsOverTheDropFilesLocalMark)
{
    const SetLineCase& c = GetParam();
    pc::MachineConnections connections;
    std::vector<std::shared_ptr<testing_pc::CallerLine>> callers(4);
    for (const int port : c.lines) {
        callers[port - 1] = std::make_shared<testing_pc::CallerLine>();
        connections.lines[port - 1] = callers[port - 1];
    }
    TestPc pc({}, std::move(connections));
    pc.write_file("ecla.cfg", std::string("BBSTYPE ") + c.board + "\r\n");
    pc.write_file(c.file, c.content);
    EXPECT_EQ(pc.run({"1"}), testing_pc::RunEnd::script_ran_out());
    EXPECT_FALSE(ecla::ctx.call.local_mode);
    EXPECT_EQ(ecla::ctx.call.com_port, c.port);
    for (const int port : c.lines) {
        const bool carries = port == c.port;
        EXPECT_EQ(callers[port - 1]->sent().find("Appuyez [ENTER] Pour Continuer...") != std::string::npos, carries)
            << "COM" << port;
    }
    for (const std::string& line : pc.machine.dos().program().standard_error)
        EXPECT_EQ(line.find("local"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Families, SetLine,
    testing::Values(
        SetLineCase{"dorinfo_port_0", "QUICK", "DORINFO1.DEF", dorinfo("COM0", "38400 BAUD"), {1}, 1},
        SetLineCase{"dorinfo_port_local", "QUICK", "DORINFO1.DEF", dorinfo("LOCAL", "38400 BAUD"), {1}, 1},
        SetLineCase{"dorinfo_speed_0", "QUICK", "DORINFO1.DEF", dorinfo("COM1", "0 BAUD"), {1}, 1},
        SetLineCase{"dorinfo_speed_local", "RBBS", "DORINFO1.DEF", dorinfo("COM1", "LOCAL"), {1}, 1},
        // The port the file names, when it has a line; else the first port that has one.
        SetLineCase{"dorinfo_named_port", "QUICK", "DORINFO1.DEF", dorinfo("COM3", "LOCAL"), {1, 3}, 3},
        SetLineCase{"dorinfo_port_0_first_set_line", "QUICK", "DORINFO1.DEF", dorinfo("COM0", "LOCAL"), {2, 4}, 2},
        SetLineCase{"chain_txt_line_15",
                    "WWIV",
                    "CHAIN.TXT",
                    dos_lines({"1", "JEAN DUPONT"}, 14) + "0\r\n3600.00\r\n" + dos_lines({}, 9),
                    {1},
                    1},
        SetLineCase{
            "info_bbs", "PHOENIX", "INFO.BBS", dos_lines({"JEAN DUPONT", "2400", "1", "10", "TRUE"}, 8), {1}, 1},
        SetLineCase{"callinfo_bbs",
                    "WILDCAT",
                    "CALLINFO.BBS",
                    dos_lines({"JEAN DUPONT"}, 27) + "LOCAL\r\n" + dos_lines({}, 4),
                    {1},
                    1},
        SetLineCase{"pcboard_sys_port_0", "PCB14", "PCBOARD.SYS", pcboard_14("2400", '0'), {1}, 1},
        SetLineCase{"pcboard_sys_speed_0", "PCB14", "PCBOARD.SYS", pcboard_14("0", '1'), {1}, 1},
        SetLineCase{"pcboard_sys_12_local", "PCB12", "PCBOARD.SYS", pcboard_12_local(), {1}, 1},
        SetLineCase{"door_sys_com0", "DOORSYS", "DOOR.SYS", dos_lines({"COM0:", "2400"}, 20), {1}, 1},
        SetLineCase{"door32_sys_comm_type_0",
                    "DOOR32",
                    "door32.sys",
                    dos_lines({"0", "-1", "2400", "Board", "1", "Jean Dupont"}, 11),
                    {1},
                    1}),
    [](const testing::TestParamInfo<SetLineCase>& i) { return std::string(i.param.name); });

} // namespace
