#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "host/lines/open_line.h"
#include "host/lines/translating_line.h"
#include "line_test_helpers.h"

using namespace std::string_literals;
using namespace line_test;

namespace {

// One kind of caller's line, opened the way the door opens it, with the far end the caller types on.
struct OpenedLine {
    std::shared_ptr<host::Line> line;
    int peer = -1;
    std::function<void()> undo; // what the kind set up around the line, put back
};

struct LineKind {
    const char* name;
    std::function<OpenedLine()> open;
};

OpenedLine on_socket(const char* options)
{
    int ends[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    std::string error;
    OpenedLine o;
    o.line = host::open_caller_line("fd:" + std::to_string(ends[0]) + options, error);
    o.peer = ends[1];
    // The opening negotiation of a telnet line is the caller's to read, not to answer here.
    o.undo = [] {};
    return o;
}

OpenedLine on_standard_io()
{
    int ends[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    const int saved_in = dup(STDIN_FILENO);
    const int saved_out = dup(STDOUT_FILENO);
    dup2(ends[0], STDIN_FILENO);
    dup2(ends[0], STDOUT_FILENO);
    close(ends[0]);
    std::string error;
    OpenedLine o;
    o.line = host::open_caller_line("stdio", error);
    o.peer = ends[1];
    o.undo = [saved_in, saved_out] {
        dup2(saved_in, STDIN_FILENO);
        dup2(saved_out, STDOUT_FILENO);
        close(saved_in);
        close(saved_out);
    };
    return o;
}

// A terminal handed over as the caller's line (a DOOR32 handle): the caller types on the master.
OpenedLine on_terminal()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master);
    unlockpt(master);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::string error;
    OpenedLine o;
    o.line = host::open_handed_over_line(slave, false, error);
    o.peer = master;
    o.undo = [] {};
    return o;
}

// The door's own pseudo-terminal: the caller types on its slave.
OpenedLine on_own_pty()
{
    StderrPipe notices;
    OpenInBackground opening("pty", "ECLA_COM1");
    const std::string notice = notices.next_line();
    const std::string slave = notice.substr(notice.rfind(' ') + 1);
    const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    OpenedLine o;
    if (const auto result = opening.wait())
        o.line = std::make_shared<host::TranslatingLine>(result->line, host::Translation{});
    o.peer = fd;
    o.undo = [] {};
    return o;
}

const LineKind kinds[] = {
    {"telnet", [] { return on_socket(",telnet"); }},
    {"raw", [] { return on_socket(""); }},
    {"stdio", on_standard_io},
    {"handed_over_terminal", on_terminal},
    {"pty", on_own_pty},
};

// What the line has taken from the kernel once nothing more is waiting there.
void drain(host::Line& line, int fd, std::string& typed, bool expect_bytes)
{
    pollfd p{fd, POLLIN, 0};
    if (expect_bytes) poll(&p, 1, 2000); // a pseudo-terminal passes bytes on a little later
    for (;;) {
        std::uint8_t buffer[64];
        const std::size_t n = line.read(buffer, sizeof buffer);
        typed.append(reinterpret_cast<const char*>(buffer), n);
        p.revents = 0;
        if (n == 0 && poll(&p, 1, 0) <= 0) return;
    }
}

struct EnterCase {
    const char* name;
    std::string enter;
    int enters;
};

const EnterCase enter_cases[] = {
    {"cr", "\r", 1},           {"cr_lf", "\r\n", 1}, {"cr_nul", "\r\0"s, 1},         {"lf", "\n", 1},
    {"cr_lf_lf", "\r\n\n", 2}, {"cr_cr", "\r\r", 2}, {"cr_lf_cr_lf", "\r\n\r\n", 2},
};

// Every line kind gives the caller's Enter, however the terminal sends it and wherever the reads
// split it, as the same CRs.
TEST(EnterFold, IsTheSameOnEveryLineKindWhereverTheReadsSplit)
{
    for (const LineKind& kind : kinds) {
        for (const EnterCase& c : enter_cases) {
            const std::string typed_bytes = "a" + c.enter + "b";
            for (std::size_t split = 1; split < typed_bytes.size(); ++split) {
                OpenedLine o = kind.open();
                std::string typed;
                std::string failure;
                if (!o.line) {
                    failure = "the line did not open";
                } else {
                    write_bytes(o.peer, typed_bytes.substr(0, split));
                    drain(*o.line, o.line->poll_fd(), typed, true);
                    write_bytes(o.peer, typed_bytes.substr(split));
                    wait_until([&] {
                        drain(*o.line, o.line->poll_fd(), typed, false);
                        return typed.find('b') != std::string::npos;
                    });
                }
                o.line.reset();
                close(o.peer);
                o.undo();
                ASSERT_EQ(failure, "") << kind.name;
                EXPECT_EQ(typed, "a" + std::string(static_cast<std::size_t>(c.enters), '\r') + "b")
                    << kind.name << ", " << c.name << ", split after " << split << " bytes";
            }
        }
    }
}

} // namespace
