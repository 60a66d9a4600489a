/*
 * Checks that a write to a line nobody reads does not wait for ever, and that a wait for a caller
 * can be ended from outside. A socket whose far end never reads keeps FdLine::write waiting in one
 * thread while another moves an injected clock or requests termination. Both ways the write must
 * return; they differ in the carrier, which is gone after a stall but stays after a termination
 * request. The parameterized test makes the same request while a line is still being opened.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/lines/fd_line.h"
#include "host/termination.h"
#include "line_test_helpers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected socket pair whose far end never reads: the line's end is `line_end`.
struct StalledPeer {
    // -1 means the end was never opened. The destructor closes only `peer`; `line_end` goes to the
    // FdLine as both its input and its output.
    int line_end = -1, peer = -1;
    StalledPeer()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        line_end = fds[0];
        peer = fds[1];
        // Linux doubles the requested sizes, which still leaves a few kilobytes against the 1 MiB
        // page, so one write cannot fit.
        const int small = 4096;
        setsockopt(line_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ~StalledPeer()
    {
        if (peer >= 0) close(peer);
    }
};

const std::vector<std::uint8_t> page(1 << 20, 'x');

TEST(FdLineStall, AReaderWhoTakesNothingForTwoMinutesHasLostTheCall)
{
    StalledPeer ends;
    ASSERT_GE(ends.line_end, 0);
    // Atomic because the writer thread may read the clock through `setup.clock` while the test
    // advances it.
    std::atomic<Clock::rep> now{Clock::now().time_since_epoch().count()};
    host::FdLineSetup setup;
    setup.in_fd = setup.out_fd = ends.line_end;
    setup.clock = [&] { return Clock::time_point(Clock::duration(now.load())); };
    host::FdLine line(setup);
    const auto advance = [&](Clock::duration d) { now += d.count(); };

    std::atomic<bool> returned{false};
    std::thread writer([&] {
        line.write(page.data(), page.size());
        returned = true;
    });
    // Time moves only after the write is known to be waiting, so the whole advance falls within
    // the stall.
    ASSERT_TRUE(line_test::wait_until([&] { return line.output_waiting(); }));
    // This step and the next add up to exactly `stall_limit`: reaching the limit already loses the
    // call.
    advance(host::FdLine::stall_limit - 1s);
    EXPECT_TRUE(line.carrier()) << "a reader a second short of the limit still holds the call";
    EXPECT_FALSE(returned.load());
    advance(1s);
    EXPECT_FALSE(line.carrier()) << "no byte taken for the whole limit";
    writer.join(); // the waiting write gives up with the call
    EXPECT_FALSE(line.output_waiting());
    EXPECT_TRUE(line_test::reaches_end(ends.peer)) << "the peer is told the call is over";
}

// The request to end is for the whole process, so each case runs in a child of its own.
class HostTermination : public ::testing::Test {
protected:
    HostTermination() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The door is ending, not the call: the carrier stays, so the door ends as asked and never as if
// its caller had hung up.
TEST_F(HostTermination, AWriteToALineThatTakesNothingGivesUpWithoutAHangUp)
{
    EXPECT_EXIT(
        {
            StalledPeer ends;
            host::FdLineSetup setup;
            setup.in_fd = setup.out_fd = ends.line_end;
            host::FdLine line(setup);
            std::thread asker([&] {
                // The request must find the first write already blocked, or the test would not
                // show that it wakes one.
                line_test::wait_until([&] { return line.output_waiting(); });
                host::request_host_termination();
            });
            line.write(page.data(), page.size());
            asker.join();
            line.write(page.data(), page.size()); // a line given up takes nothing and holds no one
            line.flush();
            std::_Exit(line.carrier() && !line.output_waiting() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

struct CallerWait {
    const char* name;
    const char* setting;
};
std::ostream& operator<<(std::ostream& os, const CallerWait& c) { return os << c.name; }

class HostTerminationAtCallerWait : public ::testing::TestWithParam<CallerWait> {
protected:
    HostTerminationAtCallerWait() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(HostTerminationAtCallerWait, EndsTheWaitWithNoLineAndNoError)
{
    const CallerWait& c = GetParam();
    EXPECT_EXIT(
        {
            int code = 1;
            {
                line_test::StderrPipe notices;
                line_test::OpenInBackground open(c.setting, "ECLA_COM1");
                if (notices.next_line().find("waiting for a caller") != std::string::npos) {
                    // The notice proves that the open has reached its wait before the request is
                    // made.
                    host::request_host_termination();
                    const auto result = open.wait();
                    // An ended wait is neither success nor failure: there is a result, but it
                    // holds no line and no error text.
                    if (result && !result->line && result->error.empty()) code = 0;
                }
            }
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

// Port 0 lets the kernel pick a free port, so parallel runs do not collide.
INSTANTIATE_TEST_SUITE_P(Kinds, HostTerminationAtCallerWait,
                         ::testing::Values(CallerWait{"Listen", "listen:127.0.0.1:0"}, CallerWait{"Pty", "pty"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
