/*
 * Drives real sockets through host::open_line and checks what arrives at both ends. ListenCall
 * plays the caller of a listen line: it learns the port from the notice on standard error,
 * connects, and then collects the opened line. SocketPair covers lines opened on an existing
 * descriptor, with the test holding the peer's end. On a telnet line the opening negotiation is
 * the first thing on the wire, so tests read or skip it before they look at answers or data. Where
 * both directions must move at once, helper threads do the peer's part and are joined before their
 * results are examined.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "host/lines/open_line.h"
#include "line_test_helpers.h"
#include "pc/hardware/line.h"

using namespace std::string_literals;
using namespace line_test;

namespace {

// Five telnet commands of three bytes, 15 bytes in all. The s suffix is needed because the text
// holds zero bytes: built from a plain C string it would stop before the first of them, after 11
// bytes, and the reads sized by it would come up short.
const std::string opening_negotiation = "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03\xff\xfb\x00\xff\xfd\x00"s;

// The port in host byte order. The address starts zeroed, so a descriptor whose name cannot be
// read gives 0.
int local_port(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The -1 for a socket without a peer cannot equal a real port, which keeps a listening socket from
// matching in server_end_of.
int peer_port(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

// Port 0 asks the kernel for a free port when the address is bound; local_port then tells which
// one it chose.
sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A connected client socket, or -1 with errno set.
int connect_to(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, and a caller of this function compares it with ECONNREFUSED,
        // so the value from connect is kept across the call.
        const int failure = errno;
        close(fd);
        errno = failure;
        return -1;
    }
    return fd;
}

// Listens on a free loopback port. With the backlog a client's connect completes before accept is
// called, so one thread can do both in turn.
int listening_socket()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(0);
    bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    listen(fd, 1);
    return fd;
}

bool no_delay(int fd)
{
    int on = 0;
    socklen_t length = sizeof on;
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0 && on != 0;
}

// SO_KEEPALIVE on, and the idle time before the first probe in seconds (0 when off).
int keepalive_idle(int fd)
{
    int on = 0, idle = 0;
    socklen_t length = sizeof on;
    if (getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &length) != 0 || on == 0) return 0;
    // getsockopt writes the size it used back into length, so it is set again before the second
    // call.
    length = sizeof idle;
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length);
    return idle;
}

// The descriptor of this process that holds the server end of `client`'s connection, or -1.
int server_end_of(int client)
{
    // Matches the two ends by crossed ports: if the client runs from 40000 to 2323, the server end
    // is the socket with local port 2323 and peer port 40000. This works because both ends belong
    // to this process. Descriptors from 1024 up are not searched.
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat st {};
        if (fd == client || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        if (local_port(fd) == peer_port(client) && peer_port(fd) == local_port(client)) return fd;
    }
    return -1;
}

// Starts a listen line and connects to it as the caller.
struct ListenCall {
    explicit ListenCall(const std::string& value)
    {
        // Standard error must be redirected before the opening thread starts, or the notice could
        // be printed past the pipe. Being declared first, the pipe is also taken down last, after
        // opening has been joined or detached.
        StderrPipe err;
        OpenInBackground opening(value, "ECLA_COM1");
        notice = err.next_line();
        const std::string prefix = "ecla: ECLA_COM1: waiting for a caller on 127.0.0.1:";
        // Another notice, or none within the time limit, leaves line null and port at -1. The
        // tests therefore assert line first and print notice and error with it.
        if (notice.compare(0, prefix.size(), prefix) != 0) return;
        port = std::stoi(notice.substr(prefix.size()));
        client = connect_to(port);
        // The opening waits for a caller, so its result is collected after the connection is made;
        // asking earlier would use up the time limit.
        if (auto result = opening.wait()) {
            line = result->line;
            error = result->error;
        }
    }
    // A test that hangs up by itself must set client to -1, or the descriptor would be closed
    // twice and might by then belong to something else.
    ~ListenCall()
    {
        if (client >= 0) close(client);
    }

    std::string notice;
    int port = -1;
    int client = -1;
    std::shared_ptr<host::Line> line;
    std::string error;
};

TEST(ListenLine, TakesOneTelnetCallerAndSpeaksTelnet)
{
    // ,cp437: a line that does not ask the client its terminal type.
    ListenCall call("listen:127.0.0.1:0,cp437");
    ASSERT_TRUE(call.line) << "notice \"" << call.notice << "\", error \"" << call.error << "\"";
    host::Line& line = *call.line;

    EXPECT_EQ(read_bytes(call.client, opening_negotiation.size()), opening_negotiation);
    // Nine bytes go in and five come out: the three-byte request is taken by the telnet layer,
    // "hi" and the CR LF pass, and the doubled \xff becomes a single one.
    write_bytes(call.client, "\xff\xfd\x18"
                             "hi\r\n\xff\xff");
    EXPECT_EQ(read_line_bytes(line, 5), "hi\r\n\xff") << "protocol stripped; Enter is the translation's to fold";
    EXPECT_EQ(read_bytes(call.client, 3), "\xff\xfc\x18") << "DO TERMINAL-TYPE refused";
    // The literal is split because b is a hexadecimal digit and would be read as part of the
    // escape. The three bytes written arrive as four, since telnet doubles \xff in data.
    write_line_bytes(line, "a\xff"
                           "b");
    EXPECT_EQ(read_bytes(call.client, 4), "a\xff\xff"
                                          "b");

    // Looking up the server end lets the test read the options open_line set on a socket it
    // created itself, and compare it with poll_fd.
    const int server = server_end_of(call.client);
    ASSERT_GE(server, 0);
    EXPECT_TRUE(no_delay(server));
    EXPECT_GT(keepalive_idle(server), 0);
    EXPECT_LE(keepalive_idle(server), 60) << "a vanished peer drops the carrier within about two minutes";
    EXPECT_EQ(line.poll_fd(), server);
    const int second = connect_to(call.port);
    // Saved at once, because the expectation that follows may make calls that change errno.
    const int failure = errno;
    EXPECT_EQ(second, -1) << "the listening socket is closed after the one caller";
    EXPECT_EQ(failure, ECONNREFUSED);

    EXPECT_TRUE(line.carrier());
    close(call.client);
    call.client = -1;
    EXPECT_TRUE(wait_until([&] { return !line.carrier(); }));
    // A write without a carrier must simply return: the test goes on to the next line and finds
    // the carrier still down.
    write_line_bytes(line, "dropped");
    EXPECT_FALSE(line.carrier());
}

TEST(ListenLine, RawModePassesEveryByteBothWays)
{
    ListenCall call("listen:127.0.0.1:0,raw,pace");
    ASSERT_TRUE(call.line) << "notice \"" << call.notice << "\", error \"" << call.error << "\"";
    // The line speaks first here, so an opening negotiation would show up in place of these two
    // bytes.
    write_line_bytes(*call.line, "\xff!");
    EXPECT_EQ(read_bytes(call.client, 2), "\xff!") << "no negotiation before the data";
    // Seven bytes that a telnet layer would alter: a request, CR LF and CR NUL. The s suffix keeps
    // the final zero byte.
    const std::string typed = "\xff\xfd\x18\r\n\r\0"s;
    write_bytes(call.client, typed);
    EXPECT_EQ(read_line_bytes(*call.line, typed.size()), typed);
}

TEST(ListenLine, PortInUseIsReported)
{
    const int taken = listening_socket();
    const int port = local_port(taken);
    std::string error;
    // Called without a background thread, because a port that cannot be bound must make open_line
    // return instead of waiting for a caller.
    EXPECT_EQ(host::open_line("listen:127.0.0.1:" + std::to_string(port), error), nullptr);
    EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
    close(taken);
}

// A connected pair: the line's end and the peer's end.
struct SocketPair {
    // The line's end is passed to open_line by number and is not closed by this struct; the
    // destructor closes the peer's end, unless close_peer has already done so and set it to -1.
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends); }
    ~SocketPair()
    {
        if (ends[1] >= 0) close(ends[1]);
    }
    void close_peer()
    {
        close(ends[1]);
        ends[1] = -1;
    }
    int line_end() const { return ends[0]; }
    int peer() const { return ends[1]; }
    int ends[2] = {-1, -1};
};

TEST(DescriptorLine, SocketCarriesBytesBothWaysUntilThePeerCloses)
{
    SocketPair pair;
    std::string error;
    const auto line = host::open_line("fd:" + std::to_string(pair.line_end()), error);
    ASSERT_TRUE(line) << error;
    EXPECT_EQ(line->poll_fd(), pair.line_end());
    EXPECT_FALSE(line->input_waiting());

    write_bytes(pair.peer(), "in\xff\r\n");
    EXPECT_TRUE(wait_until([&] { return line->input_waiting(); }));
    EXPECT_EQ(read_line_bytes(*line, 5), "in\xff\r\n");
    write_line_bytes(*line, "out\xff");
    EXPECT_EQ(read_bytes(pair.peer(), 4), "out\xff");

    // The data is sent before the hang-up, and the test waits for the carrier to drop before it
    // reads. A lost carrier therefore does not mean that there is nothing left to read.
    write_bytes(pair.peer(), "last");
    pair.close_peer();
    EXPECT_TRUE(wait_until([&] { return !line->carrier(); }));
    EXPECT_EQ(read_line_bytes(*line, 4), "last") << "bytes that came before the hangup are still read";
    write_line_bytes(*line, "dropped");
}

// A line found empty does not ask the kernel again until its reader has slept, but what came
// meanwhile is never missed: a reader that has slept takes it at once, one that never sleeps
// within a moment, and a hang-up shows either way.
TEST(DescriptorLine, ALineFoundEmptyTakesWhatCameOnceItsReaderSleptOrAMomentPassed)
{
    SocketPair pair;
    std::string error;
    const auto line = host::open_line("fd:" + std::to_string(pair.line_end()), error);
    ASSERT_TRUE(line) << error;
    // This look finds the line empty, which is the state the test is about. The next look must see
    // the "k" without a wait, because a sleep is noted in between.
    EXPECT_FALSE(line->input_waiting());
    write_bytes(pair.peer(), "k");
    pc::note_descriptor_sleep();
    EXPECT_TRUE(line->input_waiting()) << "the reader slept since the line was found empty";
    EXPECT_EQ(read_line_bytes(*line, 1), "k");

    EXPECT_FALSE(line->input_waiting());
    write_bytes(pair.peer(), "s");
    // No sleep is noted this time, so the byte may show up a little late and the check has to be
    // repeated.
    EXPECT_TRUE(wait_until([&] { return line->input_waiting(); })) << "a reader that never sleeps";
    EXPECT_EQ(read_line_bytes(*line, 1), "s");

    // Taken whole: the line found it drained.
    write_bytes(pair.peer(), "xy");
    pc::note_descriptor_sleep();
    EXPECT_EQ(read_line_bytes(*line, 2), "xy");
    pair.close_peer();
    pc::note_descriptor_sleep();
    EXPECT_FALSE(line->carrier()) << "the hang-up shows at the reader's first look after its sleep";
}

TEST(DescriptorLine, TcpSocketGetsNoDelay)
{
    const int listener = listening_socket();
    const int client = connect_to(local_port(listener));
    const int server = accept(listener, nullptr, nullptr);
    // Both options are checked as off beforehand, so finding them on later proves that open_line
    // set them on a descriptor it was given.
    ASSERT_FALSE(no_delay(server));
    ASSERT_EQ(keepalive_idle(server), 0);
    std::string error;
    const auto line = host::open_line("fd:" + std::to_string(server), error);
    ASSERT_TRUE(line) << error;
    EXPECT_TRUE(no_delay(server));
    EXPECT_GT(keepalive_idle(server), 0) << "keepalive with short probes";
    close(client);
    close(listener);
}

TEST(DescriptorLine, ClosedDescriptorIsReported)
{
    // Duplicating and closing a descriptor yields a number that is in range but no longer open, so
    // the refusal comes from the system and not from parsing the value.
    const int fd = dup(STDERR_FILENO);
    close(fd);
    std::string error;
    EXPECT_EQ(host::open_line("fd:" + std::to_string(fd), error), nullptr);
    EXPECT_EQ(error, "cannot use descriptor " + std::to_string(fd) + ": Bad file descriptor");
}

TEST(DescriptorLine, TelnetCallEndsOnAnOverLongSubnegotiationWithoutLeakingIt)
{
    SocketPair pair;
    std::string error;
    const auto line = host::open_line("fd:" + std::to_string(pair.line_end()) + ",telnet", error);
    ASSERT_TRUE(line) << error;
    EXPECT_EQ(read_bytes(pair.peer(), opening_negotiation.size()), opening_negotiation);

    std::thread caller([&] {
        // The subnegotiation is closed properly after 20000 bytes, but the line must have given up
        // before that. Of the whole text just the leading "a" may be read: an "x" would be leaked
        // content, a "Z" would mean the call went on.
        write_bytes(pair.peer(), "a\xff\xfa\x18" + std::string(20000, 'x') +
                                     "\xff\xf0"
                                     "Z");
    });
    std::string typed;
    EXPECT_TRUE(wait_until([&] {
        typed += read_line_bytes(*line, 1, 0ms);
        return !line->carrier();
    }));
    // The carrier may drop while bytes are still held by the line, so what is left is read too
    // before the comparison.
    typed += read_line_bytes(*line, 100000, 0ms);
    EXPECT_EQ(typed, "a");
    EXPECT_TRUE(reaches_end(pair.peer())) << "the caller sees the call end";
    caller.join();
}

// A caller that floods negotiation and never reads our answers cannot make read() wait, nor make
// the line lose an answer once it reads again.
TEST(DescriptorLine, NegotiationFloodFromACallerThatDoesNotReadNeverBlocksReading)
{
    SocketPair pair;
    std::string error;
    const auto line = host::open_line("fd:" + std::to_string(pair.line_end()) + ",telnet", error);
    ASSERT_TRUE(line) << error;
    ASSERT_EQ(read_bytes(pair.peer(), opening_negotiation.size()), opening_negotiation);

    constexpr std::size_t requests = 300000;
    std::string flood;
    for (std::size_t i = 0; i < requests; ++i) flood += "\xff\xfd\x99";
    // The flood is 900000 bytes and the caller writes it without reading, so it needs its own
    // thread: the write can stall until the line takes more.
    std::thread caller([&] { write_bytes(pair.peer(), flood + "Z"); });

    // Read until the answers pile up unread at the caller, then on while they cannot be sent.
    std::string typed;
    EXPECT_TRUE(wait_until([&] {
        typed += read_line_bytes(*line, 1, 0ms);
        // FIONREAD gives the bytes waiting unread at the caller. At 64 KiB, nearly 22000 answers
        // of three bytes have piled up, and the reads that follow run against a caller that still
        // takes none.
        int queued = 0;
        return ioctl(pair.peer(), FIONREAD, &queued) == 0 && queued >= 64 * 1024;
    }));
    for (int i = 0; i < 2000; ++i) typed += read_line_bytes(*line, 1, 0ms);
    EXPECT_TRUE(line->carrier());

    std::string answers;
    std::thread reader([&] { answers = read_bytes(pair.peer(), requests * 3); });
    EXPECT_TRUE(wait_until([&] {
        // Many reads are made per check to get through the flood in time. Reading stops once "Z"
        // has come, so answers still held by the line at that point must reach the caller without
        // another read.
        for (int i = 0; i < 100 && typed.empty(); ++i) typed += read_line_bytes(*line, 1, 0ms);
        return typed == "Z";
    }));
    reader.join();
    caller.join();
    ASSERT_EQ(answers.size(), requests * 3);
    // Mismatches are counted and compared once, because an expectation per answer could print
    // 300000 failures.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < requests; ++i) wrong += answers.compare(i * 3, 3, "\xff\xfc\x99") != 0;
    EXPECT_EQ(wrong, 0u);
}

// The door may write from one thread while another reads: answers and data must share the wire
// without splitting each other's sequences.
TEST(DescriptorLine, ConcurrentWritesAndReadsOnATelnetLineKeepTheWireWhole)
{
    SocketPair pair;
    std::string error;
    const auto line = host::open_line("fd:" + std::to_string(pair.line_end()) + ",telnet", error);
    ASSERT_TRUE(line) << error;

    std::string data;
    // CR is replaced by \xff, so the data avoids the byte that telnet treats specially at line
    // ends and has more of the byte that must be doubled: two in every full run of 256.
    for (int i = 0; i < 200000; ++i) data += static_cast<char>(i % 256 == '\r' ? 0xff : i % 256);
    constexpr std::size_t requests = 20000;

    std::string wire;
    std::thread peer_reader([&] {
        // The exact length of the wire: 15 bytes of negotiation, 200000 of data, 1563 for the
        // doubled \xff bytes and 60000 of refusals, 261578 together. If something is lost,
        // read_bytes ends at its time limit and the checks below fail.
        wire = read_bytes(pair.peer(), opening_negotiation.size() + data.size() +
                                           std::count(data.begin(), data.end(), '\xff') + requests * 3);
    });
    std::thread peer_writer([&] {
        std::string asks;
        for (std::size_t i = 0; i < requests; ++i) asks += "\xff\xfd\x99";
        write_bytes(pair.peer(), asks + "done");
    });
    std::thread door_writer([&] {
        for (std::size_t i = 0; i < data.size(); i += 1000) write_line_bytes(*line, data.substr(i, 1000));
    });
    std::string typed;
    EXPECT_TRUE(wait_until([&] {
        typed += read_line_bytes(*line, 4, 0ms);
        return typed.size() >= 4;
    }));
    door_writer.join();
    peer_writer.join();
    peer_reader.join();
    EXPECT_EQ(typed, "done");

    ASSERT_EQ(wire.compare(0, opening_negotiation.size(), opening_negotiation), 0);
    std::string received;
    std::size_t refusals = 0, other = 0;
    // Decodes the wire as a telnet client would. The doubled \xff is tested before the refusal,
    // since both start with the same byte. If a refusal were slipped between the two halves of a
    // pair, its last two bytes would be taken as data, and the comparison with the sent data would
    // fail.
    for (std::size_t i = opening_negotiation.size(); i < wire.size(); ++i) {
        if (wire[i] != '\xff') {
            received += wire[i];
        } else if (i + 1 < wire.size() && wire[i + 1] == '\xff') {
            received += '\xff';
            ++i;
        } else if (i + 2 < wire.size() && wire.compare(i, 3, "\xff\xfc\x99") == 0) {
            ++refusals;
            i += 2;
        } else {
            ++other;
        }
    }
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(refusals, requests);
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not 200000 bytes of
    // data.
    EXPECT_TRUE(received == data) << "data came through changed: " << received.size() << " of " << data.size()
                                  << " bytes";
}

TEST(DescriptorLine, WriteToAStuckPeerReturnsWhenThePeerHangsUp)
{
    SocketPair pair;
    std::string error;
    const std::shared_ptr<host::Line> line = host::open_line("fd:" + std::to_string(pair.line_end()), error);
    ASSERT_TRUE(line) << error;
    // The flag and the line are shared with the thread by value, because a writer that never
    // returns is detached and may outlive this test.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread writer([line, finished] {
        // 8 MiB is meant to exceed what the socket buffers, so with nobody reading the write
        // cannot finish by itself. The hang-up may come before or during it, and it must return in
        // both cases.
        write_line_bytes(*line, std::string(8 << 20, 'w'));
        *finished = true;
    });
    pair.close_peer();
    const bool returned = wait_until([&] { return finished->load(); });
    // Joining a writer that is still stuck would hang the whole run, so it is joined only after it
    // has reported its end.
    if (returned) writer.join();
    else writer.detach();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(line->carrier());
}

} // namespace
