#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "host/lines/open_line.h"
#include "line_test_helpers.h"

using namespace std::string_literals;
using namespace line_test;

namespace {

const std::string opening_negotiation = "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03\xff\xfb\x00\xff\xfd\x00"s;

// A scratch directory for Unix socket names, short enough for sun_path.
struct ScratchDirectory {
    ScratchDirectory()
    {
        char name[] = "/tmp/ecla-connect-XXXXXX";
        if (mkdtemp(name)) path = name;
    }
    ~ScratchDirectory()
    {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// The board's side: a socket it listens on for its door, on TCP loopback or at a Unix path.
struct BoardSocket {
    enum class Kind { tcp, unix_stream };

    BoardSocket(Kind kind, const std::string& directory, bool listening = true)
    {
        if (kind == Kind::tcp) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            socklen_t length = sizeof address;
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
            value = "connect:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
            shown = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        } else {
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            shown = directory + "/node1.sock";
            std::strcpy(address.sun_path, shown.c_str());
            bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            value = "connect:" + shown;
        }
        if (listening) listen(fd, 1);
    }
    ~BoardSocket()
    {
        if (caller >= 0) close(caller);
        if (fd >= 0) close(fd);
    }
    // The door's connection, as the board takes it.
    int take()
    {
        caller = accept(fd, nullptr, nullptr);
        return caller;
    }
    void hang_up()
    {
        close(caller);
        caller = -1;
    }

    int fd = -1;
    int caller = -1;
    std::string value; // the ECLA_COMn value that names the socket
    std::string shown; // the address as a message names it
};

struct ConnectCase {
    const char* name;
    BoardSocket::Kind kind;
};

std::ostream& operator<<(std::ostream& out, const ConnectCase& c) { return out << c.name; }

class ConnectLine : public testing::TestWithParam<ConnectCase> {};

// The connection is the caller's as the board relays them: plain bytes both ways, every byte as it
// is, nothing of the door's own first, until the board closes it, which is the caller's hang-up.
TEST_P(ConnectLine, CarriesPlainBytesUntilTheBoardCloses)
{
    ScratchDirectory scratch;
    BoardSocket board(GetParam().kind, scratch.path);
    std::string error;
    const auto line = host::open_line(board.value, error);
    ASSERT_TRUE(line) << error;
    ASSERT_GE(board.take(), 0);
    EXPECT_TRUE(line->carrier());

    write_line_bytes(*line, "out\xff\r\n");
    EXPECT_EQ(read_bytes(board.caller, 6), "out\xff\r\n") << "no negotiation, no doubled FFh";
    write_bytes(board.caller, "in\xff\x1b[A");
    EXPECT_EQ(read_line_bytes(*line, 6), "in\xff\x1b[A");

    board.hang_up();
    EXPECT_TRUE(wait_until([&] { return !line->carrier(); }));
}

// The options of every other line apply: here the caller's DEL, as Backspace unless ",del".
TEST_P(ConnectLine, TakesTheOptionsOfEveryLine)
{
    for (const auto& [options, typed] : {std::pair{"", "\b"}, std::pair{",del", "\x7f"}}) {
        ScratchDirectory scratch;
        BoardSocket board(GetParam().kind, scratch.path);
        std::string error;
        const auto line = host::open_caller_line(board.value + options, error);
        ASSERT_TRUE(line) << error;
        ASSERT_GE(board.take(), 0);
        write_bytes(board.caller, "\x7f");
        EXPECT_EQ(read_line_bytes(*line, 1), typed) << options;
    }
}

// ",telnet": the door speaks telnet on the connection, as on a listen line.
TEST_P(ConnectLine, TelnetOptionNegotiatesAndDoublesFf)
{
    ScratchDirectory scratch;
    BoardSocket board(GetParam().kind, scratch.path);
    std::string error;
    const auto line = host::open_line(board.value + ",telnet", error);
    ASSERT_TRUE(line) << error;
    ASSERT_GE(board.take(), 0);
    EXPECT_EQ(read_bytes(board.caller, opening_negotiation.size()), opening_negotiation);
    write_line_bytes(*line, "\xff");
    EXPECT_EQ(read_bytes(board.caller, 2), "\xff\xff");
}

INSTANTIATE_TEST_SUITE_P(Sockets, ConnectLine,
                         testing::Values(ConnectCase{"Tcp", BoardSocket::Kind::tcp},
                                         ConnectCase{"UnixStream", BoardSocket::Kind::unix_stream}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectLine, TcpConnectionGetsNoDelayAndKeepalive)
{
    BoardSocket board(BoardSocket::Kind::tcp, "");
    std::string error;
    const auto line = host::open_line(board.value, error);
    ASSERT_TRUE(line) << error;
    int on = 0;
    socklen_t length = sizeof on;
    ASSERT_EQ(getsockopt(line->poll_fd(), IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
    EXPECT_NE(on, 0);
    on = 0;
    ASSERT_EQ(getsockopt(line->poll_fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &length), 0);
    EXPECT_NE(on, 0);
}

// A board that is not there (yet, or any more) gives no line, and the message names the address
// and the reason.
TEST(ConnectLine, ASocketNobodyListensOnIsReported)
{
    ScratchDirectory scratch;
    struct Failure {
        const char* what;
        std::string value;
        std::string error;
    };
    std::vector<Failure> failures;
    {
        BoardSocket closed(BoardSocket::Kind::tcp, "", false);
        failures.push_back({"tcp port bound, not listening", closed.value,
                            "cannot connect to " + closed.shown + ": Connection refused"});
    }
    {
        BoardSocket stale(BoardSocket::Kind::unix_stream, scratch.path, false);
        failures.push_back(
            {"unix socket left behind", stale.value, "cannot connect to " + stale.shown + ": Connection refused"});
    }
    const std::string missing = scratch.path + "/missing.sock";
    failures.push_back(
        {"no unix socket", "connect:" + missing, "cannot connect to " + missing + ": No such file or directory"});
    const std::string too_long = "/" + std::string(120, 'x');
    failures.push_back(
        {"path too long", "connect:" + too_long, "cannot connect to " + too_long + ": File name too long"});
    for (const Failure& f : failures) {
        std::string error;
        EXPECT_EQ(host::open_caller_line(f.value, error), nullptr) << f.what;
        EXPECT_EQ(error, f.error) << f.what;
    }
}

TEST(ConnectLine, AHostThatCannotBeFoundIsReported)
{
    std::string error;
    EXPECT_EQ(host::open_line("connect:no-such-board.invalid:23", error), nullptr);
    EXPECT_EQ(error.rfind("cannot connect to no-such-board.invalid:23: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("cannot connect to no-such-board.invalid:23: ").size()) << error;
}

} // namespace
