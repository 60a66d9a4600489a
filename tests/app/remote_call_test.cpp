/*
 * Plays whole calls of the door against an in-process caller on COM1 and checks what each end saw.
 * A RemoteNode plugs in the line and writes the configuration, registration and drop files; the
 * test then queues steps (caller's bytes, local keys, a hang-up) and starts the program with
 * pc.run(), which plays them. A run ends as halted(0) when the door finishes by itself, or as
 * script_ran_out when the steps are used up first. Afterwards the checks read the caller's record,
 * the screens, the files and the shared ctx.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "call/door_context.h"
#include "caller_line.h"
#include "pc/dos/interrupts.h"
#include "pc/hardware/serial_hardware.h"
#include "serial/uart_driver.h"
#include "test_pc.h"
#include "uart_ring.h"
#include "wait_until.h"

using ecla::ctx;
using testing_pc::CallerLine;
using testing_pc::printable;
using testing_pc::TestPc;

namespace {

constexpr const char* dorinfo_com1_38400_ansi =
    "LE BISTROT\r\nNORDO\r\nVELTA\r\nCOM1\r\n38400 BAUD,N,8,1\r\n0\r\njean\r\ndupont\r\nPARIS\r\n2\r\n50\r\n30\r\n";

// A node whose BBS wrote DORINFO1.DEF for a caller on COM1.
struct RemoteNode {
    TestPc pc;
    // Shared with the machine, so a test can still read what was sent once the run is over.
    std::shared_ptr<CallerLine> caller = std::make_shared<CallerLine>();
    // With line_on_com1 false the caller exists but is plugged in nowhere, so its record stays
    // empty.
    explicit RemoteNode(pc::MachineSettings settings = {}, const char* cfg = "BBSTYPE QUICK\r\n",
                        const char* dorinfo = dorinfo_com1_38400_ansi, bool line_on_com1 = true)
        : pc(settings)
    {
        if (line_on_com1) pc.machine.plug_line(0, caller);
        pc.write_file("ecla.cfg", cfg);
        pc.write_file("ecla.reg", "Le Bistrot\r\nO\r\n");
        pc.write_file("bltg.bbs", "");
        pc.write_file("blt.bbs", "");
        pc.write_file("dorinfo1.def", dorinfo);
    }
    // Queues the bytes as one step; they are typed only during run(), hence the copy in the
    // lambda. The captured this means the node must stay where it is until then.
    void caller_types(std::string bytes)
    {
        pc.step([this, bytes] { caller->type(bytes); });
    }
};

} // namespace

// The four steps pass the first [ENTER] prompt, enter one line of text, answer the question with o
// and pass the closing prompt.
TEST(RemoteCall, TheCallerGetsTheWholeDoorThroughTheFossil)
{
    RemoteNode node;
    node.caller_types("\r");
    node.caller_types("Bonjour\r\r\r");
    node.caller_types("o");
    node.caller_types("\r");
    EXPECT_EQ(node.pc.run({"1"}), testing_pc::RunEnd::halted(0));
    const std::string sent = node.caller->sent();
    const std::string first_bytes = "\x1b[0;37m\x1b[40m\r\nGATEWARDEN door routines v1.0, released 22-Dec-2026\r\n";
    // Only the start is compared, because the colour sequences have to go out ahead of the banner.
    EXPECT_EQ(printable(sent.substr(0, first_bytes.size())), printable(first_bytes));
    EXPECT_NE(sent.find("\x0C\x1b[1;31m\r\n\r\n                      \xDA"), std::string::npos) << printable(sent);
    EXPECT_NE(sent.find("\x1b[15;1f\x1b[1;35m                         Appuyez [ENTER] Pour Continuer..."),
              std::string::npos);
    EXPECT_NE(sent.find("Bonjour\r\n"), std::string::npos);
    EXPECT_NE(sent.find("\x1b[18;1f\x1b[1;36m              Appuyez [ENTER] Pour Retourner Chez Le Bistrot\r\n"),
              std::string::npos);
    EXPECT_EQ(node.caller->speed(), 19200u) << "the FOSSIL's rate code for 38400 is the one for 19200";
    // The header is 48 characters long with both line ends; the name is in capitals though the
    // drop file has it in lower case.
    EXPECT_EQ(node.pc.read_file("comment.bbs").substr(0, 48), "\r\nJEAN DUPONT Lors de son dernier appel a dit:\r\n");
}

// No step is queued, so the run stops at the first wait for a key. The hook copies the caller's
// record while the information screen is up; the "not seen" start value makes the test fail if
// that screen never appears.
TEST(RemoteCall, PortInformationScreenComesBeforeTheCallerHearsAnything)
{
    RemoteNode node;
    std::string sent_during_information = "not seen";
    node.pc.machine.events().add_wait_hook([&] {
        if (node.pc.screen().find("Com port information") != std::string::npos)
            sent_during_information = node.caller->sent();
    });
    EXPECT_EQ(node.pc.run({"1"}), testing_pc::RunEnd::script_ran_out());
    EXPECT_EQ(sent_during_information, "");
    EXPECT_NE(node.pc.screens_seen.find(
                  "Com port information\n    Baud rate: 38400\n        Local: FALSE\n     Graphics: 3\n"
                  "    Time left: 30\n     Com Port: 1\n         User: JEAN DUPONT\n Access level: 50\n\n"
                  "      IO Type: FOSSIL\n"),
              std::string::npos)
        << node.pc.screens_seen;
}

TEST(RemoteCall, WithoutAFossilTheDoorWarnsAndCarriesOn)
{
    pc::MachineSettings s;
    s.fossil = false;
    RemoteNode node(s);
    // The step types nothing; it only gives the script one entry to play before it runs out.
    node.pc.step([] {});
    EXPECT_EQ(node.pc.run({"1"}), testing_pc::RunEnd::script_ran_out());
    EXPECT_NE(node.pc.screens_seen.find(
                  "\nFossil was not initialized properly! You should change to INTERNAL\ncommunications routines.\n"),
              std::string::npos)
        << node.pc.screens_seen;
}

constexpr const char* dorinfo_local = "B\r\nS\r\nY\r\nCOM0\r\nLOCAL\r\n0\r\nann\r\nlee\r\nX\r\n2\r\n10\r\n20\r\n";

// The answers come from the local keyboard, as there is no line to bring them. The missing
// "De-initializing fossil." shows that the driver was not in use; the next test expects that text
// with a line plugged in.
TEST(RemoteCall, ADropFileMarkingTheCallLocalTouchesNoPortWhenNoLineIsSet)
{
    RemoteNode node({}, "BBSTYPE QUICK\r\n", dorinfo_local, false);
    node.pc.keys("\r");
    node.pc.keys("\r\r\r");
    node.pc.keys("a");
    node.pc.keys("\r");
    EXPECT_EQ(node.pc.run({"1"}), testing_pc::RunEnd::halted(0));
    EXPECT_NE(node.pc.screens_seen.find("        Local: TRUE\n"), std::string::npos);
    EXPECT_EQ(node.caller->sent(), "");
    EXPECT_EQ(node.pc.screens_seen.find("De-initializing fossil."), std::string::npos);
}

// The line set for COM1 carries the caller whatever the drop file says.
TEST(RemoteCall, ADropFileMarkingTheCallLocalGoesToTheLineThatIsSet)
{
    // The same local drop file as above, but with the line plugged in: all the answers come from
    // the caller, and the door reports the call as not local.
    RemoteNode node({}, "BBSTYPE QUICK\r\n", dorinfo_local);
    node.caller_types("\r");
    node.caller_types("Bonjour\r\r\r");
    node.caller_types("o");
    node.caller_types("\r");
    EXPECT_EQ(node.pc.run({"1"}), testing_pc::RunEnd::halted(0));
    EXPECT_NE(node.pc.screens_seen.find("        Local: FALSE\n"), std::string::npos) << node.pc.screens_seen;
    EXPECT_NE(node.caller->sent().find("Appuyez [ENTER] Pour Continuer..."), std::string::npos);
    EXPECT_NE(node.pc.screens_seen.find("De-initializing fossil."), std::string::npos);
}

TEST(RemoteCall, WithoutADropFileTheTimeLimitEndsTheCallAtTheFirstWait)
{
    RemoteNode node({}, "");
    EXPECT_EQ(node.pc.run(), testing_pc::RunEnd::halted(0));
    EXPECT_FALSE(ctx.call.local_mode);
    EXPECT_EQ(ctx.call.time_left, 0);
    EXPECT_NE(node.caller->sent().find("(*** Time limit exceeded ***)\r\n\r\n"), std::string::npos);
}

TEST(RemoteCall, MaxTimeCapsTheDropFilesMinutes)
{
    RemoteNode node({}, "BBSTYPE QUICK\r\nMAXTIME 12\r\n");
    node.pc.step([] {});
    // The drop file grants 30 minutes and MAXTIME allows 12, so 12 remain.
    EXPECT_EQ(node.pc.run({"1"}), testing_pc::RunEnd::script_ran_out());
    EXPECT_EQ(ctx.call.time_left, 12);
}

TEST(RemoteCall, HangingUpDuringTheEntryLeavesTheFilesAsTheyWere)
{
    RemoteNode node;
    node.pc.write_file("comment.bbs", "before\r\n");
    node.caller_types("\r");
    node.caller_types("Bonjour\r");
    // The line drops after the first line of text, before the entry is finished and answered with
    // o.
    node.pc.step([&] { node.caller->hang_up(); });
    EXPECT_EQ(node.pc.run({"1"}), testing_pc::RunEnd::halted(0));
    EXPECT_EQ(node.pc.read_file("comment.bbs"), "before\r\n");
    EXPECT_EQ(node.pc.read_file("blt.bbs"), "");
    EXPECT_NE(node.pc.screen_at_halt.find("Carrier Dropped, returning to BBS."), std::string::npos);
}

TEST(RemoteCall, GraphicsLevelTwoSendsNoColourAtAll)
{
    RemoteNode node({}, "BBSTYPE QUICK\r\n",
                    "B\r\nS\r\nY\r\nCOM1\r\n2400 BAUD\r\n0\r\nann\r\nlee\r\nX\r\n1\r\n10\r\n20\r\n");
    node.caller_types("\r");
    EXPECT_EQ(node.pc.run({"1"}), testing_pc::RunEnd::script_ran_out());
    EXPECT_FALSE(ctx.call.ansi_on);
    EXPECT_EQ(node.caller->sent().find("m\r\n"), std::string::npos) << printable(node.caller->sent());
    EXPECT_EQ(node.caller->sent().find("\x1b[0;"), std::string::npos);
    EXPECT_EQ(node.caller->sent().find("\x1b[1;"), std::string::npos);
}

TEST(RemoteCall, TheInternalUartDriverGivesTheSameDoor)
{
    RemoteNode node({}, "BBSTYPE QUICK\r\nINTERNAL\r\n");
    // Each step waits until the driver's receive ring holds what the caller typed, so the door
    // never idles while a byte is still on its way through the UART.
    for (std::string keys : {"\r", "Bonjour\r\r\r", "o", "\r"})
        node.pc.step([&, keys] {
            node.caller->type(keys);
            EXPECT_TRUE(testing_pc::com1_ring_holds(keys.size()));
        });
    EXPECT_EQ(node.pc.run({"1"}), testing_pc::RunEnd::halted(0));
    const std::string sent = node.caller->sent();
    const std::string first_bytes = "\x1b[0;37m\x1b[40m\r\nGATEWARDEN door routines v1.0, released 22-Dec-2026\r\n";
    EXPECT_EQ(printable(sent.substr(0, first_bytes.size())), printable(first_bytes));
    EXPECT_NE(sent.find("\x1b[18;1f\x1b[1;36m              Appuyez [ENTER] Pour Retourner Chez Le Bistrot\r\n"),
              std::string::npos)
        << printable(sent);
    // This driver sets the drop file's speed exactly, where the FOSSIL run above ends up at 19200.
    EXPECT_EQ(node.caller->speed(), 38400u);
    EXPECT_EQ(node.pc.read_file("comment.bbs").substr(0, 48), "\r\nJEAN DUPONT Lors de son dernier appel a dit:\r\n");
    EXPECT_NE(node.pc.screens_seen.find("      IO Type: INTERNAL"), std::string::npos);
}
