/*
 * Runs the whole door on an emulated PC, from drop file to the end of the script: once with
 * DOOR32.SYS and an inherited connection handle, once with DOOR.SYS and a local console. Each test
 * writes the node's files and queues steps that the machine plays while the door runs, and only
 * then calls run(). The checks after it read the saved files, the collected screens and, for the
 * socket door, what the caller's line received. The socket test is repeated for two serial back
 * ends, chosen by one configuration line.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <memory>
#include <string>
#include <vector>

#include "call/door_context.h"
#include "caller_line.h"
#include "pc/dos/interrupts.h"
#include "serial/uart_driver.h"
#include "test_pc.h"
#include "uart_ring.h"
#include "wait_until.h"

using ecla::ctx;
using testing_pc::CallerLine;
using testing_pc::printable;
using testing_pc::TestPc;

namespace {

// A board that started the door as a socket door: DOOR32.SYS names handle 5, the caller's telnet
// connection, which the host opens when the door's serial firmware asks for it.
struct SocketDoorNode {
    std::shared_ptr<CallerLine> caller = std::make_shared<CallerLine>();
    std::vector<int> handles_opened;
    // Declared last because its constructor calls connections(), and the callback made there uses
    // the two members above, which must already be built when the machine gets it.
    TestPc pc;

    explicit SocketDoorNode(const std::string& cfg) : pc({}, connections())
    {
        pc.write_file("ecla.cfg", cfg);
        pc.write_file("ecla.reg", "Le Bistrot\r\nO\r\n");
        pc.write_file("bltg.bbs", "");
        pc.write_file("blt.bbs", "");
        pc.write_file("door32.sys",
                      "2\r\n5\r\n38400\r\nMystic BBS v1.12 A47\r\n7\r\nJean Dupont\r\n\r\n30\r\n45\r\n1\r\n2\r\n");
    }
    pc::MachineConnections connections()
    {
        pc::MachineConnections c;
        c.open_handle_line = [this](int handle, pc::HandleProtocol, std::string&) -> std::shared_ptr<pc::Line> {
            handles_opened.push_back(handle);
            // Only handle 5, the second line of door32.sys, has a line behind it; another number
            // gets a null line but is still recorded.
            return handle == 5 ? caller : nullptr;
        };
        return c;
    }
};

struct Backend {
    const char* name;
    const char* cfg;
};
std::ostream& operator<<(std::ostream& os, const Backend& c) { return os << c.name; }

class SocketDoorCall : public testing::TestWithParam<Backend> {};

// Only BBSTYPE DOOR32 in the configuration: the handle becomes COM1's line and the caller gets the
// whole door through it, on either serial back end.
TEST_P(SocketDoorCall, TheCallerOnTheInheritedHandleLeavesAPhrase)
{
    SocketDoorNode node(GetParam().cfg);
    const bool internal = std::string(GetParam().name) == "Internal";
    // The steps play during run(), after this loop has ended, so each one keeps its own copy of
    // keys. The second fills all three phrase prompts, two of them with nothing, o accepts and the
    // last ENTER closes.
    for (std::string keys : {"\r", "Bonjour\r\r\r", "o", "\r"})
        node.pc.step([&, keys] {
            node.caller->type(keys);
            if (!internal) return;
            // The door must not idle while a byte is still on its way through the UART.
            EXPECT_TRUE(testing_pc::com1_ring_holds(keys.size()));
        });
    EXPECT_EQ(node.pc.run(), testing_pc::RunEnd::halted(0));
    // Equality with a one-element list means the handle was opened exactly once.
    EXPECT_EQ(node.handles_opened, std::vector<int>{5});
    const std::string sent = node.caller->sent();
    EXPECT_EQ(sent.rfind("\x1b[0;37m\x1b[40m\r\nGATEWARDEN door routines v1.0", 0), 0u)
        << printable(sent.substr(0, 80));
    EXPECT_NE(sent.find("Bonjour\r\n"), std::string::npos);
    EXPECT_EQ(node.pc.read_file("comment.bbs").substr(0, 48), "\r\nJEAN DUPONT Lors de son dernier appel a dit:\r\n");
    EXPECT_NE(node.pc.screens_seen.find("Opening file \"door32.sys\"\n\nCom port information\n    Baud rate: 38400\n"
                                        "        Local: FALSE\n     Graphics: 3\n    Time left: 45\n     Com Port: 1\n"
                                        "         User: Jean Dupont\n Access level: 30\n"),
              std::string::npos)
        << node.pc.screens_seen;
    EXPECT_NE(node.pc.screens_seen.find("JEAN DUPONT                  Gate Warden - Node 2"), std::string::npos)
        << "the status line names the caller and the node";
}

// The name is also read by the test body, which checks the UART ring only for the entry called
// Internal.
INSTANTIATE_TEST_SUITE_P(Backends, SocketDoorCall,
                         testing::Values(Backend{"Fossil", "BBSTYPE DOOR32\r\n"},
                                         Backend{"Internal", "BBSTYPE DOOR32\r\nINTERNAL\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The sysop's call information screen (Alt-I) shows what DOOR.SYS gave.
TEST(DoorSysCall, TheCallInformationScreenShowsTheDropFile)
{
    TestPc pc;
    pc.write_file("ecla.cfg", "BBSTYPE DOORSYS\r\nMAXTIME 40000\r\n");
    pc.write_file("ecla.reg", "Le Bistrot\r\nO\r\n");
    pc.write_file("DOOR.SYS", "COM0:\r\n0\r\n8\r\n6\r\n0\r\nY\r\nY\r\nY\r\nY\r\nANN LEE\r\nX\r\nX\r\nX\r\nX\r\n"
                              "120\r\n1\r\nX\r\n0\r\n40000\r\nGR\r\n");
    // The explicit length keeps the leading zero byte; built from the bare literal, the string
    // would be empty.
    pc.keys(std::string("\0\x17", 2)); // Alt-I
    pc.keys(" ");
    EXPECT_EQ(pc.run(), testing_pc::RunEnd::script_ran_out());
    // 40000 does not fit a signed 16-bit integer and would wrap to 40000 - 65536 = -25536, so the
    // expected value is the largest that fits.
    EXPECT_EQ(ctx.call.time_left, 32767) << "a drop file's 40000 minutes are not a negative time";
    EXPECT_NE(pc.screens_seen.find("- Current system information -\n\n    Baud rate: 0\n        Local: TRUE\n"
                                   "     Graphics: 3\n    Time left: 32767\n     Com Port: 0\n         User: ANN LEE\n"
                                   " Access level: 120\n  Time-credit: 0\n    Time-left: 32767\n  Node number: 6\n"),
              std::string::npos)
        << pc.screens_seen;
}

} // namespace
