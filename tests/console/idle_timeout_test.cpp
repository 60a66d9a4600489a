/*
 * Checks that the door warns a silent caller a minute before the IDLE limit, ends the call at the
 * limit, and counts afresh after a key from either side. A test first queues steps on an IdleNode
 * and then starts the run; the door's idle passes take the steps in turn, and each waiting step
 * records what was sent before it moves the clock. The assertions then set the counts of the two
 * notices against the simulated seconds elapsed.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <memory>
#include <string>
#include <vector>

#include "call/door_context.h"
#include "caller_line.h"
#include "test_pc.h"

using testing_pc::CallerLine;
using testing_pc::printable;
using testing_pc::TestPc;

namespace {

constexpr const char* dorinfo_com1 =
    "LE BISTROT\r\nNORDO\r\nVELTA\r\nCOM1\r\n38400 BAUD,N,8,1\r\n0\r\njean\r\ndupont\r\nPARIS\r\n2\r\n50\r\n999\r\n";
const std::string warning = "(*** No key for a while: the door closes in one minute ***)\r\n";
const std::string ending = "(*** Idle time limit exceeded ***)\r\n\r\n";

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A caller on COM1 who stops typing; every idle pass of the door moves the test PC's clock on by
// `step_seconds`, and records what the caller had been sent by then.
struct IdleNode {
    TestPc pc;
    std::shared_ptr<CallerLine> caller = std::make_shared<CallerLine>();
    int elapsed = 0;
    struct Seen {
        int elapsed;
        std::size_t warnings, endings;
    };
    std::vector<Seen> seen;

    explicit IdleNode(const char* cfg)
    {
        pc.machine.plug_line(0, caller);
        pc.write_file("ecla.cfg", cfg);
        pc.write_file("ecla.reg", "Le Bistrot\r\nO\r\n");
        pc.write_file("dorinfo1.def", dorinfo_com1);
    }
    // Only queues the steps; the clock first moves during pc.run. The lambdas capture this, so the
    // node must stay where it is until the run is over.
    void wait_seconds(int step_seconds, int steps)
    {
        for (int i = 0; i < steps; ++i)
            pc.step([this, step_seconds] {
                // Recorded before the clock moves, so a Seen entry at 120 holds what the door had
                // sent by 120 s.
                const std::string sent = caller->sent();
                seen.push_back({elapsed, count(sent, warning), count(sent, ending)});
                pc.machine.clock().advance(static_cast<std::uint32_t>(step_seconds) * 1000u);
                elapsed += step_seconds;
            });
    }
    // The idle time at which the caller had first been sent `what` (-1 if never).
    int first_seen(std::size_t Seen::*field, std::size_t n = 1) const
    {
        for (const Seen& s : seen)
            if (s.*field >= n) return s.elapsed;
        return -1;
    }
};

} // namespace

TEST(IdleTimeout, WarnsAMinuteBeforeAndThenEndsTheCallWritingNothing)
{
    IdleNode node("BBSTYPE QUICK\r\nIDLE 3\r\n");
    node.wait_seconds(20, 12);
    EXPECT_EQ(node.pc.run({"1"}), testing_pc::RunEnd::halted(0));
    const std::string sent = node.caller->sent();
    EXPECT_EQ(count(sent, warning), 1u) << printable(sent);
    EXPECT_EQ(count(sent, ending), 1u) << printable(sent);
    EXPECT_LT(sent.find(warning), sent.find(ending));
    // Sent at the first pass after two minutes without a key; the end at the first after three.
    EXPECT_EQ(node.first_seen(&IdleNode::Seen::warnings), 120);
    EXPECT_EQ(node.first_seen(&IdleNode::Seen::endings), -1) << "the run ends at 180 s, before another pass";
    // Nine of the twelve steps run: the ninth records 160 and moves the clock to 180, where the
    // door ends the call with three steps unused.
    EXPECT_EQ(node.elapsed, 180);
    EXPECT_NE(node.pc.screen_at_halt.find("(*** Idle time limit exceeded ***)"), std::string::npos)
        << node.pc.screen_at_halt;
    EXPECT_FALSE(node.pc.file_exists("comment.bbs"));
    EXPECT_FALSE(node.pc.file_exists("commentg.bbs"));
}

struct WhoTypes {
    const char* name;
    bool sysop;
};
std::ostream& operator<<(std::ostream& os, const WhoTypes& c) { return os << c.name; }

class IdleTimeoutKey : public testing::TestWithParam<WhoTypes> {};

TEST_P(IdleTimeoutKey, StartsTheCountAgain)
{
    IdleNode node("BBSTYPE QUICK\r\nIDLE 3\r\n");
    node.wait_seconds(20, 8); // 160 s: warned, not yet ended
    // This step leaves the clock alone, so the key arrives at 160 s exactly. The new count puts
    // the second warning at 280 s and the end at 340 s.
    node.pc.step([&] {
        if (GetParam().sysop) node.pc.machine.keyboard().keys().push_back('\r');
        else node.caller->type("\r");
    });
    node.wait_seconds(20, 12);
    EXPECT_EQ(node.pc.run({"1"}), testing_pc::RunEnd::halted(0));
    const std::string sent = node.caller->sent();
    EXPECT_EQ(count(sent, warning), 2u) << printable(sent);
    EXPECT_EQ(count(sent, ending), 1u);
    EXPECT_EQ(node.first_seen(&IdleNode::Seen::warnings, 2), 160 + 120);
    EXPECT_EQ(node.elapsed, 160 + 180);
    EXPECT_NE(sent.find("Entrez votre phrase maintenant"), std::string::npos) << "the key reached the door";
}

INSTANTIATE_TEST_SUITE_P(Keys, IdleTimeoutKey, testing::Values(WhoTypes{"Caller", false}, WhoTypes{"Sysop", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IdleTimeout, WithoutIdleACallerMayWaitAsLongAsTheTimeAllows)
{
    IdleNode node("BBSTYPE QUICK\r\nSTATUS OFF\r\n");
    node.wait_seconds(600, 20);
    EXPECT_EQ(node.pc.run({"1"}), testing_pc::RunEnd::script_ran_out());
    // All 20 steps must have run: 12000 s, or 200 minutes, without a key.
    EXPECT_EQ(node.elapsed, 600 * 20);
    // Both notices begin with these characters, so one search rules out both.
    EXPECT_EQ(node.caller->sent().find("(***"), std::string::npos);
}

TEST(IdleTimeout, KeepsCountingPastMidnight)
{
    IdleNode node("BBSTYPE QUICK\r\nIDLE 2\r\nSTATUS OFF\r\n");
    // 23:59:30 in milliseconds. The third step of 10 s reaches midnight, and the two minutes run
    // out at 00:01:30 on the new day.
    node.pc.machine.clock().set((23u * 3600u + 59u * 60u + 30u) * 1000u);
    node.wait_seconds(10, 20);
    EXPECT_EQ(node.pc.run({"1"}), testing_pc::RunEnd::halted(0));
    EXPECT_EQ(count(node.caller->sent(), ending), 1u);
    EXPECT_EQ(node.elapsed, 120);
}
