#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "call/door_context.h"
#include "caller_line.h"
#include "test_pc.h"

using ecla::ctx;
using testing_pc::CallerLine;
using testing_pc::printable;
using testing_pc::TestPc;

namespace {

// A node whose door a connection started with no board in front: BBSTYPE ASK, no drop file.
struct AskingNode {
    TestPc pc;
    std::shared_ptr<CallerLine> caller = std::make_shared<CallerLine>();
    explicit AskingNode(const std::string& cfg)
    {
        pc.machine.plug_line(0, caller);
        pc.write_file("ecla.cfg", cfg);
        pc.write_file("ecla.reg", "Le Bistrot\r\nO\r\n");
        // Starting from an empty file means the caller's entry found in blt.bbs at the end was put
        // there by this run.
        pc.write_file("bltg.bbs", "");
        pc.write_file("blt.bbs", "");
    }
    void caller_types(std::string bytes)
    {
        // The bytes are captured by value because the step runs later, inside run, when the
        // parameter no longer exists.
        pc.step([this, bytes] { caller->type(bytes); });
    }
};

struct AskCase {
    const char* name;
    std::string cfg;
    int minutes;
};
std::ostream& operator<<(std::ostream& os, const AskCase& c) { return os << c.name; }

class AskedCall : public testing::TestWithParam<AskCase> {};

// The caller is asked for their name on the line and the sysop's screen alike, after the banner;
// the call is remote, on the node of the command line, with MAXTIME minutes.
TEST_P(AskedCall, TheCallerGivesTheirNameOnTheLine)
{
    AskingNode node(GetParam().cfg);
    node.caller_types("jean\r");
    node.caller_types("Dupont\r");
    node.caller_types("\r");
    node.caller_types("Bonjour\r\r\r");
    node.caller_types("o");
    node.caller_types("\r");
    EXPECT_EQ(node.pc.run({"3"}), testing_pc::RunEnd::halted(0));
    const std::string sent = node.caller->sent();
    const std::string banner_end = "Written by the ecla developers\r\n\r\n";
    const std::string asked = "Please enter your first name:\r\n>jean\r\nPlease enter your last name:\r\n>Dupont\r\n";
    EXPECT_NE(sent.find(banner_end + asked), std::string::npos) << printable(sent);
    std::string seen = node.pc.screens_seen;
    // NUL characters are dropped from the recorded screens first, since one inside the text would
    // make the searches below miss.
    std::erase(seen, '\0');
    EXPECT_NE(seen.find("Please enter your first name:\n>jean\nPlease enter your last name:\n>"), std::string::npos)
        << seen;
    EXPECT_NE(seen.find("JEAN DUPONT                  Gate Warden - Node 3"), std::string::npos)
        << "the status line names the caller once asked";
    EXPECT_FALSE(ctx.call.local_mode);
    EXPECT_EQ(ctx.call.node_number, 3);
    EXPECT_EQ(ctx.call.time_left, GetParam().minutes);
    // The expected heading is 2 + 44 + 2 = 48 characters long, so the message after it is not
    // compared. The names come back in capitals although they were typed as jean and Dupont.
    EXPECT_EQ(node.pc.read_file("comment.bbs").substr(0, 48), "\r\nJEAN DUPONT Lors de son dernier appel a dit:\r\n");
    EXPECT_NE(node.pc.read_file("blt.bbs").find("- JEAN DUPONT"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Minutes, AskedCall,
                         testing::Values(AskCase{"DefaultMaxTime", "BBSTYPE ASK\r\n", 999},
                                         AskCase{"ConfiguredMaxTime", "BBSTYPE ASK\r\nMAXTIME 45\r\n", 45}),
                         [](const testing::TestParamInfo<AskCase>& i) { return std::string(i.param.name); });

TEST(AskedCall, ACallerWhoLeavesAtTheNamePromptEndsTheCallWithNothingSaved)
{
    AskingNode node("BBSTYPE ASK\r\n");
    node.caller_types("jean\r");
    // The line drops only after the first name was taken, so the prompt for the last name has
    // already gone out.
    node.pc.step([&node] { node.caller->hang_up(); });
    EXPECT_EQ(node.pc.run({"1"}), testing_pc::RunEnd::halted(0));
    EXPECT_NE(node.caller->sent().find("Please enter your last name:"), std::string::npos);
    EXPECT_FALSE(node.pc.file_exists("comment.bbs"));
    // A completed call also halts with 0, so this text is what tells the hang-up apart.
    EXPECT_EQ(node.pc.machine.dos().program().call_outcome, "hung up");
}

TEST(AskedCall, LocalModeStillAsksTheSysopAlone)
{
    AskingNode node("BBSTYPE ASK\r\n");
    node.pc.keys("marie\r");
    node.pc.keys("curie\r");
    node.pc.keys("\r");
    node.pc.keys("\r\r\r");
    node.pc.keys("a");
    node.pc.keys("\r");
    EXPECT_EQ(node.pc.run({"2", "/L"}), testing_pc::RunEnd::halted(0));
    EXPECT_EQ(node.caller->sent(), "");
    EXPECT_EQ(ctx.call.user_first_name.str(), "MARIE");
    // Without MAXTIME a remote call gets 999 minutes, but /L gives 120.
    EXPECT_EQ(ctx.call.time_left, 120);
}

} // namespace
