#pragma once

#include <optional>

namespace host {

// What an open descriptor is, as far as carrying a caller goes.
enum class ConnectionKind {
    closed,   // not an open descriptor
    socket,   // any socket; tcp_socket tells a TCP one
    pipe,     // a pipe or FIFO
    terminal, // a terminal or pseudo-terminal
    other,    // a regular file, a directory, a device that is no terminal: no connection at all
};

ConnectionKind connection_kind(int fd);
bool is_socket(int fd);
bool is_tcp_socket(int fd);

// True when two descriptors are one connection: the same socket, pipe or file, or the same
// terminal, a terminal opened through /dev/tty counting as the controlling terminal it stands for.
bool same_connection(int a, int b);

// True when two descriptors lead to one terminal, however it was opened: a device path, a link to
// it, /dev/tty, or the master side of a pseudo-terminal, which stands for its slave (a `pty` line's
// caller, and a board's bridge, are on the slave).
bool same_terminal(int a, int b);

// True when `fd` is the stream systemd connected to the journal (JOURNAL_STREAM names it).
bool is_journal_stream(int fd);

// The socket options the door sets on a TCP connection it serves: small writes (each echoed key)
// go out at once, and a peer that vanished without closing (a dropped link, a NAT that forgot the
// connection) is noticed within about two minutes, whether the line is idle or has output waiting.
// What the socket had before is kept, so a connection the door was handed goes back as it came.
class TunedSocket {
public:
    // Nothing happens to a descriptor that is no TCP socket.
    static std::optional<TunedSocket> tune(int fd);
    // Puts the options back as they were before tune().
    void restore() const;

private:
    int m_fd = -1;
    int m_keepalive = 0;
    int m_keepidle = 0;
    int m_keepintvl = 0;
    int m_keepcnt = 0;
    unsigned m_user_timeout = 0;
    int m_nodelay = 0;
};

} // namespace host
