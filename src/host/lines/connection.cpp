/*
 * Answers what a file descriptor is connected to and whether two descriptors lead to the same
 * place, and adjusts a caller's TCP socket for the time it is in use. The questions rest on fstat,
 * with terminal ioctls added where device and inode numbers are not enough. A descriptor that
 * cannot be examined gives a plain negative answer, not an error. TunedSocket::tune records the
 * socket's options before changing them, and restore writes the recorded values back.
 */
#include "host/lines/connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace host {

namespace {

// An idle connection whose peer has vanished is given up after about 60 + 6 x 10 = 120 seconds,
// the same span as the limit on unacknowledged data.
constexpr int keepalive_idle_seconds = 60;
constexpr int keepalive_interval_seconds = 10;
constexpr int keepalive_probes = 6;
constexpr unsigned unacknowledged_limit_ms = 120000;

// Which terminal `fd` is: its device number, /dev/tty and /dev/console standing for the one they
// lead to, and whether it is the master side of a pseudo-terminal (which names its slave).
struct TerminalIdentity {
    dev_t device = 0;
    bool master = false;
    bool operator==(const TerminalIdentity&) const = default;
};

// `identity` is meaningful only when this gives true.
bool terminal_identity(int fd, const struct stat& st, TerminalIdentity& identity)
{
    if (!S_ISCHR(st.st_mode) || !::isatty(fd)) return false;
    unsigned int number = 0;
    // This ioctl succeeds only on the master side of a pseudo-terminal; the number itself is not
    // used.
    identity.master = ::ioctl(fd, TIOCGPTN, &number) == 0;
    unsigned int real = 0;
    identity.device = ::ioctl(fd, TIOCGDEV, &real) == 0 ? makedev(major(real), minor(real)) : st.st_rdev;
    return true;
}

// A failed query gives zero, which restore() relies on to recognise keepalive values that were
// never read.
template <typename Value>
Value socket_option(int fd, int level, int name)
{
    Value value{};
    socklen_t length = sizeof value;
    if (getsockopt(fd, level, name, &value, &length) != 0) return Value{};
    return value;
}

template <typename Value>
void set_socket_option(int fd, int level, int name, Value value)
{
    setsockopt(fd, level, name, &value, sizeof value);
}

} // namespace

ConnectionKind connection_kind(int fd)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return ConnectionKind::closed;
    if (S_ISSOCK(st.st_mode)) return ConnectionKind::socket;
    if (S_ISFIFO(st.st_mode)) return ConnectionKind::pipe;
    if (S_ISCHR(st.st_mode) && ::isatty(fd)) return ConnectionKind::terminal;
    // Regular files and devices that are no terminal, such as /dev/null, end here.
    return ConnectionKind::other;
}

bool is_socket(int fd) { return connection_kind(fd) == ConnectionKind::socket; }

bool is_tcp_socket(int fd)
{
    if (!is_socket(fd)) return false;
    int protocol = 0;
    socklen_t length = sizeof protocol;
    // The protocol is asked for because a Unix-domain socket is a socket too, and the TCP options
    // do not apply to it.
    return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 && protocol == IPPROTO_TCP;
}

bool same_connection(int a, int b)
{
    struct stat sa {};
    struct stat sb {};
    if (a < 0 || b < 0 || ::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    TerminalIdentity ta;
    TerminalIdentity tb;
    const bool terminal_a = terminal_identity(a, sa, ta);
    const bool terminal_b = terminal_identity(b, sb, tb);
    // Terminals are compared by identity, since /dev/tty and the terminal it leads to have
    // different inodes. A terminal never equals something that is not one, and the two sides of a
    // pseudo-terminal count as different connections.
    if (terminal_a || terminal_b) return terminal_a && terminal_b && ta == tb;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Unlike same_connection, this ignores which side of a pseudo-terminal each descriptor is.
bool same_terminal(int a, int b)
{
    struct stat sa {};
    struct stat sb {};
    if (a < 0 || b < 0 || ::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    TerminalIdentity ta;
    TerminalIdentity tb;
    return terminal_identity(a, sa, ta) && terminal_identity(b, sb, tb) && ta.device == tb.device;
}

bool is_journal_stream(int fd)
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (!stream || fd < 0 || ::fstat(fd, &st) != 0) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = 0;
    // The variable holds "device:inode" and is inherited, so it proves nothing until compared with
    // the descriptor, which may have been redirected since. The %c catches trailing text: "8:123x"
    // converts three items and is refused.
    return std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) == 2 && st.st_dev == device && st.st_ino == inode;
}

std::optional<TunedSocket> TunedSocket::tune(int fd)
{
    if (!is_tcp_socket(fd)) return std::nullopt;
    TunedSocket saved;
    saved.m_fd = fd;
    // All the old values must be read before the first one is set.
    saved.m_keepalive = socket_option<int>(fd, SOL_SOCKET, SO_KEEPALIVE);
    saved.m_keepidle = socket_option<int>(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    saved.m_keepintvl = socket_option<int>(fd, IPPROTO_TCP, TCP_KEEPINTVL);
    saved.m_keepcnt = socket_option<int>(fd, IPPROTO_TCP, TCP_KEEPCNT);
    saved.m_user_timeout = socket_option<unsigned>(fd, IPPROTO_TCP, TCP_USER_TIMEOUT);
    saved.m_nodelay = socket_option<int>(fd, IPPROTO_TCP, TCP_NODELAY);
    set_socket_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    set_socket_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepalive_idle_seconds);
    set_socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepalive_interval_seconds);
    set_socket_option(fd, IPPROTO_TCP, TCP_KEEPCNT, keepalive_probes);
    set_socket_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, unacknowledged_limit_ms);
    return saved;
}

// Call this while the descriptor is still open: once closed, its number may belong to another
// socket, which would get these options.
void TunedSocket::restore() const
{
    if (m_fd < 0) return;
    set_socket_option(m_fd, IPPROTO_TCP, TCP_NODELAY, m_nodelay);
    set_socket_option(m_fd, IPPROTO_TCP, TCP_USER_TIMEOUT, m_user_timeout);
    // Zero means the value could not be read, and the kernel accepts no zero for these three. For
    // the user timeout zero is valid and means the system default, so it is written back without a
    // test.
    if (m_keepidle > 0) set_socket_option(m_fd, IPPROTO_TCP, TCP_KEEPIDLE, m_keepidle);
    if (m_keepintvl > 0) set_socket_option(m_fd, IPPROTO_TCP, TCP_KEEPINTVL, m_keepintvl);
    if (m_keepcnt > 0) set_socket_option(m_fd, IPPROTO_TCP, TCP_KEEPCNT, m_keepcnt);
    set_socket_option(m_fd, SOL_SOCKET, SO_KEEPALIVE, m_keepalive);
}

} // namespace host
