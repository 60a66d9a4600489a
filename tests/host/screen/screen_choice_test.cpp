#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "host/screen/screen_choice.h"

namespace {

// A pseudo-terminal whose slave a child may open.
struct Pty {
    int master = -1;
    std::string slave;
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        slave = ptsname(master);
    }
    ~Pty() { close(master); }
};

// A caller's line is on: a terminal opened by its path or through a link to it (a serial device as
// the sysop may name it), a pseudo-terminal's master (a pty line, whose caller is on the slave), or
// a socket.
enum class Fd { controlling_terminal, other_terminal, other_link, other_master, socket };

struct ChoiceCase {
    const char* name;
    std::string setting; // "other" stands for the other terminal's path
    bool has_controlling_terminal;
    Fd output;
    bool sysop_at_terminal;
    std::vector<Fd> callers;
    std::string device; // "other" as above; "" for no screen
    bool notice;
};
std::ostream& operator<<(std::ostream& os, const ChoiceCase& c) { return os << c.name; }

class ScreenChoiceTable : public testing::TestWithParam<ChoiceCase> {};

// Decided in a child of its own session, whose controlling terminal (when it has one) is a
// pseudo-terminal of the test's, as a door started by a board on its terminal has.
TEST_P(ScreenChoiceTable, NeverTheCallersTerminal)
{
    const ChoiceCase& c = GetParam();
    Pty controlling, other;
    char scratch[] = "/tmp/ecla-screen-choice-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const std::string link = std::string(scratch) + "/ttyS7";
    ASSERT_EQ(symlink(other.slave.c_str(), link.c_str()), 0);
    const auto path_of = [&](const std::string& text) {
        return text == "other" ? other.slave : text == "link" ? link : text;
    };
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        setsid();
        const int terminal = c.has_controlling_terminal ? open(controlling.slave.c_str(), O_RDWR) : -1;
        int sockets[2] = {-1, -1};
        socketpair(AF_UNIX, SOCK_STREAM, 0, sockets);
        const auto fd_of = [&](Fd f) {
            switch (f) {
            case Fd::controlling_terminal: return open(controlling.slave.c_str(), O_RDWR | O_NOCTTY);
            case Fd::other_terminal: return open(other.slave.c_str(), O_RDWR | O_NOCTTY);
            case Fd::other_link: return open(link.c_str(), O_RDWR | O_NOCTTY);
            case Fd::other_master: return other.master;
            case Fd::socket: return sockets[0];
            }
            return -1;
        };
        std::vector<int> callers;
        for (const Fd f : c.callers) callers.push_back(fd_of(f));
        const host::ScreenChoice choice =
            host::choose_screen(path_of(c.setting), c.sysop_at_terminal, callers, fd_of(c.output));
        const std::string text = choice.device + "\n" + choice.notice;
        (void)!write(report[1], text.data(), text.size());
        (void)terminal;
        _exit(0);
    }
    close(report[1]);
    std::string text;
    std::array<char, 512> buffer{};
    for (ssize_t n; (n = read(report[0], buffer.data(), buffer.size())) > 0;)
        text.append(buffer.data(), static_cast<std::size_t>(n));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    unlink(link.c_str());
    rmdir(scratch);
    const std::size_t newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos) << "the child said nothing";
    EXPECT_EQ(text.substr(0, newline), path_of(c.device));
    const std::string notice = text.substr(newline + 1);
    EXPECT_EQ(!notice.empty(), c.notice) << notice;
    if (c.notice) {
        EXPECT_NE(notice.find("is the caller's terminal"), std::string::npos) << notice;
    }
}

using F = Fd;
INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenChoiceTable,
    testing::Values(
        ChoiceCase{"local_run_on_a_terminal", "", true, F::controlling_terminal, true, {}, "tty", false},
        ChoiceCase{
            "listen_door_from_the_sysops_terminal", "", true, F::controlling_terminal, true, {F::socket}, "tty", false},
        ChoiceCase{"handed_over_line_means_a_board_terminal",
                   "",
                   true,
                   F::controlling_terminal,
                   false,
                   {F::socket},
                   "",
                   false},
        // A board started the door on the terminal it bridges to its caller and handed nothing over
        // the door could compare (a local drop file, no line set): that terminal is not the sysop's.
        ChoiceCase{"board_started_the_door_on_its_terminal", "", true, F::controlling_terminal, false, {}, "", false},
        ChoiceCase{"no_terminal_on_standard_output", "", true, F::socket, true, {}, "", false},
        ChoiceCase{"no_controlling_terminal", "", false, F::other_terminal, true, {}, "", false},
        ChoiceCase{"caller_on_the_controlling_terminal",
                   "",
                   true,
                   F::controlling_terminal,
                   true,
                   {F::controlling_terminal},
                   "",
                   false},
        ChoiceCase{"named_tty_is_the_callers_stdio",
                   "tty",
                   true,
                   F::controlling_terminal,
                   false,
                   {F::controlling_terminal, F::controlling_terminal},
                   "",
                   true},
        ChoiceCase{"named_tty_beside_a_caller_elsewhere",
                   "tty",
                   true,
                   F::other_terminal,
                   false,
                   {F::other_terminal},
                   "tty",
                   false},
        ChoiceCase{"named_device_is_the_caller", "other", true, F::socket, false, {F::other_terminal}, "", true},
        ChoiceCase{"named_device_of_the_sysop",
                   "other",
                   true,
                   F::controlling_terminal,
                   false,
                   {F::controlling_terminal},
                   "other",
                   false},
        // A serial line's device named as the screen, by its path or by a link, is the caller's.
        ChoiceCase{"serial_device_named_by_its_path", "other", true, F::socket, true, {F::other_link}, "", true},
        ChoiceCase{"serial_device_named_by_a_link", "link", true, F::socket, true, {F::other_terminal}, "", true},
        // The slave of a pty line's master is where its caller is.
        ChoiceCase{"pty_lines_slave_named", "other", true, F::socket, true, {F::other_master}, "", true},
        ChoiceCase{"pty_line_beside_the_sysops_screen",
                   "tty",
                   true,
                   F::controlling_terminal,
                   true,
                   {F::other_master},
                   "tty",
                   false},
        ChoiceCase{"none", "none", true, F::controlling_terminal, true, {}, "", false}),
    [](const testing::TestParamInfo<ChoiceCase>& i) { return std::string(i.param.name); });

} // namespace
