/*
 * Opens serial, pty and stdio lines through host::open_line or host::open_caller_line and checks
 * terminal settings, bytes in both directions and carrier. For serial lines the test makes the
 * pseudo-terminal and keeps the master as the far end. For the pty line the roles turn round: the
 * line announces a slave name and the test opens it as the caller. The stdio tests put their own
 * descriptors on standard input and output for a limited scope, so the line must be destroyed
 * before they are swapped back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "host/lines/open_line.h"
#include "line_test_helpers.h"

using namespace line_test;

namespace {

// A pseudo-terminal pair made by the test: the master plays the far end of a serial cable.
struct PtyPair {
    // ttyname returns a pointer to storage that a later call may overwrite, so the path is copied
    // into a string.
    PtyPair()
    {
        openpty(&master, &slave, nullptr, nullptr, nullptr);
        name = ttyname(slave);
    }
    ~PtyPair()
    {
        // The master may already be closed by close_master().
        if (master >= 0) close(master);
        close(slave);
    }
    // Closing the master hangs up the slave, which plays the caller going away. Setting -1 keeps
    // the destructor from closing the number a second time, when it might already belong to
    // another file.
    void close_master()
    {
        close(master);
        master = -1;
    }
    // Terminal settings belong to the device, not to a descriptor. Reading them through the test's
    // own slave therefore shows what the line has set through its descriptor, even after the line
    // has closed it.
    termios settings() const
    {
        termios t{};
        tcgetattr(slave, &t);
        return t;
    }
    int master = -1;
    int slave = -1;
    std::string name;
};

// Puts `replacement` on descriptor `fd` for the lifetime of the object.
class DescriptorSwap {
public:
    // The original must be duplicated before dup2 replaces it; the member initialisers run ahead
    // of the body and guarantee that order.
    DescriptorSwap(int fd, int replacement) : m_fd(fd), m_saved(dup(fd)) { dup2(replacement, fd); }
    ~DescriptorSwap()
    {
        dup2(m_saved, m_fd);
        close(m_saved);
    }
    // A copy would restore the descriptor twice and close the saved one twice.
    DescriptorSwap(const DescriptorSwap&) = delete;
    DescriptorSwap& operator=(const DescriptorSwap&) = delete;

private:
    int m_fd;
    int m_saved;
};

// Raw here means that six flags are off: line editing, echo, signal characters, CR to LF on input,
// XON/XOFF on output, and output processing.
bool is_raw(const termios& t)
{
    return !(t.c_lflag & (ICANON | ECHO | ISIG)) && !(t.c_iflag & (ICRNL | IXON)) && !(t.c_oflag & OPOST);
}

TEST(SerialLine, DeviceWithoutModemLinesIsRaw8N1WithCarrierWhileTheFarEndIsOpen)
{
    PtyPair pty;
    std::string error;
    const auto line = host::open_line("serial:" + pty.name, error);
    ASSERT_TRUE(line) << error;

    const termios t = pty.settings();
    EXPECT_TRUE(is_raw(t));
    // CSIZE is a mask over the character size bits, so it has to be compared with CS8 and not just
    // tested for non-zero.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB));
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_cflag & HUPCL) << "closing the device must not drop DTR";

    EXPECT_TRUE(line->carrier());
    // The bytes are ones a cooked terminal would alter: CR would turn into LF, and 0x03 would
    // raise a signal instead of arriving.
    write_bytes(pty.master, "ab\r\xff\x03");
    EXPECT_EQ(read_line_bytes(*line, 5), "ab\r\xff\x03");
    write_line_bytes(*line, "xyz\n");
    // With output processing on, the LF could arrive as CR LF; with echo on, the input sent above
    // would come first.
    EXPECT_EQ(read_bytes(pty.master, 4), "xyz\n") << "no echo of the input, no newline translation";

    line->set_dtr(false);
    line->set_rts(true);
    EXPECT_TRUE(line->carrier()) << "modem line changes on a device without them do nothing";

    pty.close_master();
    EXPECT_TRUE(wait_until([&] { return !line->carrier(); }));
}

TEST(SerialLine, ClosingLeavesHupclOffSoDtrStaysUp)
{
    PtyPair pty;
    termios t = pty.settings();
    // HUPCL is switched on beforehand so that finding it off proves the line cleared it.
    t.c_cflag |= HUPCL;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &t), 0);
    {
        std::string error;
        const auto line = host::open_caller_line("serial:" + pty.name, error);
        ASSERT_TRUE(line) << error;
        EXPECT_FALSE(pty.settings().c_cflag & HUPCL) << "after the open";
    }
    // The line is gone by now. Had it put back the settings it found, HUPCL would be on again and
    // the close would drop DTR.
    EXPECT_FALSE(pty.settings().c_cflag & HUPCL) << "after the close";
}

struct SpeedCase {
    std::uint32_t bits_per_second;
    speed_t expected;
};

std::ostream& operator<<(std::ostream& os, const SpeedCase& c) { return os << c.bits_per_second << " bps"; }

class SerialSpeed : public testing::TestWithParam<SpeedCase> {};

// The rate is read back in both directions, since termios stores input and output speed
// separately.
TEST_P(SerialSpeed, SetsTheNearestTermiosRate)
{
    PtyPair pty;
    std::string error;
    const auto line = host::open_line("serial:" + pty.name, error);
    ASSERT_TRUE(line) << error;
    line->set_speed(GetParam().bits_per_second);
    const termios t = pty.settings();
    EXPECT_EQ(cfgetospeed(&t), GetParam().expected);
    EXPECT_EQ(cfgetispeed(&t), GetParam().expected);
}

// 14400 lies exactly between 9600 and 19200, and 28800 between 19200 and 38400; both ties go to
// the higher rate. 100000 is 15200 away from 115200 but 42400 from 57600. Values beyond the ends
// of the list, 1 and 10000000, take B50 and B4000000.
INSTANTIATE_TEST_SUITE_P(Rates, SerialSpeed,
                         testing::Values(SpeedCase{300, B300}, SpeedCase{2400, B2400}, SpeedCase{9600, B9600},
                                         SpeedCase{14400, B19200}, SpeedCase{28800, B38400}, SpeedCase{33600, B38400},
                                         SpeedCase{57600, B57600}, SpeedCase{100000, B115200},
                                         SpeedCase{115200, B115200}, SpeedCase{1, B50}, SpeedCase{10000000, B4000000}),
                         [](const testing::TestParamInfo<SpeedCase>& info) {
                             return "bps_" + std::to_string(info.param.bits_per_second);
                         });

TEST(SerialLine, MissingOrNonTerminalDeviceIsReported)
{
    std::string error;
    EXPECT_EQ(host::open_line("serial:/nonexistent/ttyS9", error), nullptr);
    EXPECT_EQ(error, "cannot open /nonexistent/ttyS9: No such file or directory");
    // /dev/null can be opened, so this reaches the check for a terminal that follows a successful
    // open. The message must replace the one left in the string by the first call.
    EXPECT_EQ(host::open_line("serial:/dev/null", error), nullptr);
    EXPECT_EQ(error, "/dev/null is not a serial device");
}

TEST(PtyLine, PrintsTheSlaveNameAndTakesWhoeverOpensIt)
{
    // The redirection has to be in place before the open starts, because the slave's name is
    // learned from the notice on standard error.
    StderrPipe err;
    // Opening a pty line does not return until a caller arrives, and the caller is this test, so
    // it has to run in the background.
    OpenInBackground opening("pty", "ECLA_COM2");
    const std::string notice = err.next_line();
    const std::string prefix = "ecla: ECLA_COM2: waiting for a caller on /dev/pts/";
    ASSERT_EQ(notice.substr(0, prefix.size()), prefix) << notice;
    // Steps back over the nine characters of "/dev/pts/" at the end of the prefix, so a notice
    // ending in /dev/pts/7 gives that whole path.
    const std::string slave = notice.substr(prefix.size() - std::string("/dev/pts/").size());
    EXPECT_FALSE(opening.finished()) << "no one has opened the slave yet";

    // O_NOCTTY keeps the slave from becoming the controlling terminal of the test process.
    const int caller = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(caller, 0) << slave;
    const auto result = opening.wait();
    ASSERT_TRUE(result && result->line) << (result ? result->error : "open_line did not return");
    host::Line& line = *result->line;

    EXPECT_TRUE(line.carrier());
    write_bytes(caller, "hi\n");
    EXPECT_EQ(read_line_bytes(line, 3), "hi\n");
    write_line_bytes(line, "yo\r");
    EXPECT_EQ(read_bytes(caller, 3), "yo\r");
    write_bytes(caller, "!");
    // If the slave echoed, "yo\r" would be waiting ahead of the "!" and this read would give "y".
    EXPECT_EQ(read_line_bytes(line, 1), "!") << "what the line sent is not echoed back to it";

    close(caller);
    EXPECT_TRUE(wait_until([&] { return !line.carrier(); }));
}

TEST(StdioLine, TerminalOnStandardInputIsRawWhileTheLineIsOpen)
{
    PtyPair pty;
    DescriptorSwap input(STDIN_FILENO, pty.slave);
    // The terminal must start out cooked, or finding it raw later would prove nothing.
    ASSERT_FALSE(is_raw(pty.settings()));
    {
        std::string error;
        const auto line = host::open_line("stdio", error);
        ASSERT_TRUE(line) << error;
        EXPECT_TRUE(is_raw(pty.settings()));
        EXPECT_EQ(line->poll_fd(), STDIN_FILENO);
        write_bytes(pty.master, "k\r");
        EXPECT_EQ(read_line_bytes(*line, 2), "k\r");
    }
    // Leaving the scope destroyed the line, which must hand the terminal back with line editing
    // and echo on.
    const termios restored = pty.settings();
    EXPECT_TRUE(restored.c_lflag & ICANON);
    EXPECT_TRUE(restored.c_lflag & ECHO);
}

TEST(StdioLine, CallerOnStandardInputAndOutput)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::string error, typed, sent;
    bool opened = false, descriptors_kept = false;
    // Text still buffered for standard output would otherwise be flushed into the caller's socket
    // during the swap.
    std::fflush(stdout);
    {
        // Nothing may print while standard output is the caller's socket: results are checked after.
        DescriptorSwap input(STDIN_FILENO, ends[0]);
        DescriptorSwap output(STDOUT_FILENO, ends[0]);
        auto line = host::open_line("stdio", error);
        opened = line != nullptr;
        if (line) {
            write_bytes(ends[1], "in");
            typed = read_line_bytes(*line, 2);
            write_line_bytes(*line, "out");
            sent = read_bytes(ends[1], 3);
            // The line is destroyed while the swap is still active, so the next check sees whether
            // it closed descriptors 0 and 1 themselves.
            line.reset();
            descriptors_kept = fcntl(STDIN_FILENO, F_GETFD) != -1 && fcntl(STDOUT_FILENO, F_GETFD) != -1;
        }
    }
    close(ends[0]);
    close(ends[1]);
    ASSERT_TRUE(opened) << error;
    EXPECT_EQ(typed, "in");
    EXPECT_EQ(sent, "out");
    EXPECT_TRUE(descriptors_kept) << "the line leaves standard input and output open";
}

} // namespace
