#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/lines/connection.h"
#include "host/lines/open_line.h"

namespace {

struct Fds {
    int a = -1, b = -1;
    ~Fds()
    {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

// A loopback TCP connection: the two ends.
void tcp_pair(Fds& fds)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    fds.a = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fds.a, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fds.b = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_GE(fds.b, 0);
}

int option(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, level, name, &value, &length);
    return value;
}

// The sysop's screen and the caller's line are compared as the connections they are.
TEST(Connection, SameConnectionKnowsTerminalsSocketsAndPipes)
{
    Fds pipe_fds;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pipe_fds.a = p[0];
    pipe_fds.b = p[1];
    Fds sockets;
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    sockets.a = s[0];
    sockets.b = s[1];
    Fds pty;
    pty.a = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(pty.a, 0);
    ASSERT_EQ(grantpt(pty.a), 0);
    ASSERT_EQ(unlockpt(pty.a), 0);
    const std::string slave = ptsname(pty.a);
    pty.b = open(slave.c_str(), O_RDWR | O_NOCTTY);
    const int slave_again = open(slave.c_str(), O_RDONLY | O_NOCTTY);
    const int slave_dup = dup(pty.b);

    EXPECT_TRUE(host::same_connection(pty.b, slave_again)) << "two opens of one terminal";
    EXPECT_TRUE(host::same_connection(pty.b, slave_dup));
    EXPECT_FALSE(host::same_connection(pty.a, pty.b)) << "a pseudo-terminal's two sides";
    const int socket_dup = dup(sockets.a);
    EXPECT_TRUE(host::same_connection(sockets.a, socket_dup));
    EXPECT_FALSE(host::same_connection(sockets.a, sockets.b)) << "a socket pair's two ends";
    EXPECT_TRUE(host::same_connection(pipe_fds.a, pipe_fds.b)) << "a pipe's two ends are one pipe";
    EXPECT_FALSE(host::same_connection(pty.b, sockets.a));
    EXPECT_FALSE(host::same_connection(-1, -1));

    EXPECT_EQ(host::connection_kind(pty.b), host::ConnectionKind::terminal);
    EXPECT_EQ(host::connection_kind(sockets.a), host::ConnectionKind::socket);
    EXPECT_EQ(host::connection_kind(pipe_fds.a), host::ConnectionKind::pipe);
    EXPECT_EQ(host::connection_kind(1000), host::ConnectionKind::closed);
    close(slave_again);
    close(slave_dup);
    close(socket_dup);
}

// The controlling terminal through /dev/tty is the terminal it stands for: a child in a session of
// its own takes a pseudo-terminal as its controlling terminal and compares.
TEST(Connection, DevTtyIsTheTerminalItStandsFor)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const pid_t child = fork();
    if (child == 0) {
        if (setsid() < 0) _exit(10);
        const int terminal = open(slave.c_str(), O_RDWR); // becomes the controlling terminal
        const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY);
        if (terminal < 0 || tty < 0) _exit(11);
        if (!host::same_connection(tty, terminal)) _exit(12);
        if (host::same_connection(tty, master)) _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setsid, 11: open, 12: /dev/tty differs, 13: the master matches";
}

// One terminal however it is reached: by its path, through a link, or as the master of its
// pseudo-terminal (a pty line's caller is on the slave); another terminal or a pipe is not it.
TEST(Connection, SameTerminalByDeviceLinkOrMaster)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave_path = ptsname(master);
    const int other = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    const std::string link = std::filesystem::temp_directory_path() / ("ecla-link-" + std::to_string(getpid()));
    ASSERT_EQ(symlink(slave_path.c_str(), link.c_str()), 0);
    const int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY);
    const int linked = open(link.c_str(), O_RDWR | O_NOCTTY);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    EXPECT_TRUE(host::same_terminal(slave, linked));
    EXPECT_TRUE(host::same_terminal(slave, master));
    EXPECT_FALSE(host::same_connection(slave, master)); // one connection needs the same side
    EXPECT_FALSE(host::same_terminal(slave, other));
    EXPECT_FALSE(host::same_terminal(slave, pipe_fds[0]));
    EXPECT_FALSE(host::same_terminal(pipe_fds[0], pipe_fds[0])); // a pipe is no terminal
    for (const int fd : {slave, linked, pipe_fds[0], pipe_fds[1], other, master}) close(fd);
    unlink(link.c_str());
}

// The journal's stream is the socket whose device and inode JOURNAL_STREAM names, and only that.
TEST(Connection, TheJournalStreamIsTheOneJournalStreamNames)
{
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    struct stat st {};
    ASSERT_EQ(fstat(sockets[0], &st), 0);
    const char* saved = std::getenv("JOURNAL_STREAM");
    const std::string kept = saved ? saved : "";
    const std::string named = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    setenv("JOURNAL_STREAM", named.c_str(), 1);
    EXPECT_TRUE(host::is_journal_stream(sockets[0]));
    EXPECT_FALSE(host::is_journal_stream(sockets[1]));
    setenv("JOURNAL_STREAM", (named + "x").c_str(), 1);
    EXPECT_FALSE(host::is_journal_stream(sockets[0]));
    unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(host::is_journal_stream(sockets[0]));
    if (saved) setenv("JOURNAL_STREAM", kept.c_str(), 1);
    close(sockets[0]);
    close(sockets[1]);
}

// What a board's DOOR32 handle may be: a file or directory is no connection, nor is a closed one.
TEST(Connection, AHandedOverDescriptorMustBeAConnection)
{
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "ecla-handle-file";
    const int regular = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    const int directory = open("/", O_RDONLY);
    struct Case {
        int fd;
        const char* error;
    };
    for (const Case c : {Case{regular, "is no socket, pipe or terminal"}, Case{directory, "is no socket"},
                         Case{1000, "is not open"}}) {
        std::string error;
        EXPECT_EQ(host::open_handed_over_line(c.fd, true, error), nullptr) << c.fd;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    EXPECT_EQ(std::filesystem::file_size(file), 0u) << "bytes written into the file";
    close(regular);
    close(directory);
    std::filesystem::remove(file);
}

// The board's socket goes back with the options it had once the door's line is gone; the door
// negotiates nothing on it.
TEST(Connection, AHandedOverSocketGetsItsOptionsBackAndNoNegotiation)
{
    Fds tcp;
    tcp_pair(tcp);
    const int board_copy = dup(tcp.b); // the board keeps its own descriptor of the socket
    const std::array<int, 3> before{option(tcp.b, SOL_SOCKET, SO_KEEPALIVE), option(tcp.b, IPPROTO_TCP, TCP_NODELAY),
                                    option(tcp.b, IPPROTO_TCP, TCP_USER_TIMEOUT)};
    {
        std::string error;
        auto line = host::open_handed_over_line(tcp.b, true, error);
        ASSERT_NE(line, nullptr) << error;
        tcp.b = -1; // the line owns it now
        EXPECT_EQ(option(board_copy, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(option(board_copy, IPPROTO_TCP, TCP_NODELAY), 1);
        const std::string text = "hi";
        line->write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        line->flush();
    }
    const std::array<int, 3> after{option(board_copy, SOL_SOCKET, SO_KEEPALIVE),
                                   option(board_copy, IPPROTO_TCP, TCP_NODELAY),
                                   option(board_copy, IPPROTO_TCP, TCP_USER_TIMEOUT)};
    EXPECT_EQ(after, before);
    std::array<char, 64> got{};
    const ssize_t n = read(tcp.a, got.data(), got.size());
    EXPECT_EQ(std::string(got.data(), n > 0 ? static_cast<std::size_t>(n) : 0), "hi") << "nothing but the data";
    close(board_copy);
}

} // namespace
