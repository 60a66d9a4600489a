#include "host/lines/open_line.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/lines/connection.h"
#include "host/lines/fd_line.h"
#include "host/lines/line_setting.h"
#include "host/lines/translating_line.h"
#include "host/termination.h"
#include "pc/program_name.h"

namespace host {

namespace {

std::string system_error(int number) { return std::strerror(number); }

std::vector<std::string> g_written_notices;
bool g_notices_to_standard_error = true;

void notice(std::string_view name, const std::string& text)
{
    if (!g_notices_to_standard_error) return;
    const std::string said = name == pc::program_name ? text : pc::program_line(name, text);
    const std::string line = pc::program_line(said) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    g_written_notices.push_back(said);
}

// Sockets are written with MSG_NOSIGNAL; a pipe whose reader has gone would raise SIGPIPE.
void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

// Puts a terminal into raw mode; gives the settings to restore, or nothing when `fd` is no terminal.
std::optional<termios> make_raw(int fd)
{
    termios saved{};
    if (!isatty(fd) || tcgetattr(fd, &saved) != 0) return std::nullopt;
    termios raw = saved;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) return std::nullopt;
    return saved;
}

// Waits until `fd` is readable (a caller has come); false when the door is asked to end first.
CallerWaitWatch g_wait_watch;

// Tells the watch what the line `name` waits on for as long as it lives.
struct WaitNoted {
    std::string_view name;
    WaitNoted(std::string_view line_name, const std::string& on) : name(line_name)
    {
        if (g_wait_watch.waiting) g_wait_watch.waiting(name, on);
    }
    ~WaitNoted()
    {
        if (g_wait_watch.waiting) g_wait_watch.waiting(name, {});
    }
    WaitNoted(const WaitNoted&) = delete;
    WaitNoted& operator=(const WaitNoted&) = delete;
};

bool wait_for_caller(int fd)
{
    for (;;) {
        std::array<pollfd, 3> fds{pollfd{fd, POLLIN, 0}, pollfd{host_termination_fd(), POLLIN, 0},
                                  pollfd{g_wait_watch.serve ? g_wait_watch.fd : -1, POLLIN, 0}};
        if (host_termination_requested()) return false;
        const int n = ::poll(fds.data(), fds.size(), -1);
        if (host_termination_requested()) return false;
        if (n < 0 && errno != EINTR) return true; // the wait itself failed: the call that follows reports why
        if (n > 0 && fds[2].revents != 0) g_wait_watch.serve();
        if (n > 0 && fds[0].revents != 0) return true;
    }
}

std::string shown_address(const std::string& host, std::uint16_t port)
{
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string bound_address(int fd, const std::string& fallback)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> service{};
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host.data(), host.size(), service.data(),
                    service.size(), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return fallback;
    return shown_address(host.data(), static_cast<std::uint16_t>(std::atoi(service.data())));
}

// A connection taken from the queue that is no call: reset by its caller while it waited there, or
// closed with nothing sent. The door goes on listening for a caller who stays.
bool gone_before_answered(int connection)
{
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(connection, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0) return true;
    char byte;
    const ssize_t n = recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN);
}

// How long a connection that has sent nothing must stay before it is taken for a call: long
// enough for a connect-and-close (a port scan) to show its close, short enough that a caller whose
// client waits for the title is hardly kept waiting.
constexpr int answer_grace_ms = 1000;

enum class Answer { call, gone, ended };

// What the connection's next event says: a byte from the caller (a call), its close or reset
// before any (gone), or nothing yet.
std::optional<Answer> caller_news(int connection)
{
    char byte;
    const ssize_t n = recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Answer::call;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::nullopt;
    return Answer::gone;
}

// Whether a connection taken from the queue is a call. The caller counts from their first byte, or
// once the connection has stayed open through the grace (the title screen then goes to them); a
// connection closed or reset before either is no call, however many of them come.
Answer answer(int connection)
{
    if (gone_before_answered(connection)) return Answer::gone;
    int waited_ms = 0;
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{connection, POLLIN | POLLRDHUP, 0}, pollfd{host_termination_fd(), POLLIN, 0}};
        if (host_termination_requested()) return Answer::ended;
        timespec before{};
        ::clock_gettime(CLOCK_MONOTONIC, &before);
        const int n = ::poll(fds.data(), fds.size(), answer_grace_ms - waited_ms);
        timespec after{};
        ::clock_gettime(CLOCK_MONOTONIC, &after);
        waited_ms +=
            static_cast<int>((after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000);
        if (host_termination_requested()) return Answer::ended;
        if (n < 0 && errno != EINTR) return Answer::call; // the wait itself failed: the call shows why
        if (n > 0 && fds[0].revents != 0) {
            if (const auto news = caller_news(connection)) return *news;
        }
        if (n == 0 || waited_ms >= answer_grace_ms) return Answer::call;
    }
}

std::shared_ptr<Line> open_listen(const LineSetting& setting, std::string& error, std::string_view name)
{
    const std::string host = setting.host.empty() ? "0.0.0.0" : setting.host;
    const std::string shown = shown_address(host, setting.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), std::to_string(setting.port).c_str(), &hints, &found); rc != 0) {
        error = "cannot listen on " + shown + ": " + gai_strerror(rc);
        return nullptr;
    }
    int listener = -1;
    int failure = 0;
    for (addrinfo* a = found; a && listener < 0; a = a->ai_next) {
        // Non-blocking: a caller who is gone again before accept() must not hold the door there.
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            failure = errno;
            continue;
        }
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 1) == 0) {
            listener = fd;
        } else {
            failure = errno;
            close(fd);
        }
    }
    freeaddrinfo(found);
    if (listener < 0) {
        error = "cannot listen on " + shown + ": " + system_error(failure);
        return nullptr;
    }

    const std::string address = bound_address(listener, shown);
    notice(name, "waiting for a caller on " + address);
    const WaitNoted noted(name, address);
    int connection;
    for (;;) {
        if (!wait_for_caller(listener)) {
            close(listener);
            return nullptr;
        }
        connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue; // the caller left again
        if (connection >= 0) {
            const Answer how = answer(connection);
            if (how == Answer::call) break;
            close(connection);
            if (how == Answer::ended) {
                close(listener);
                return nullptr;
            }
            notice(name, "a caller left before being answered; waiting for the next on " + address);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == ECONNRESET) continue;
        error = "cannot take a caller on " + address + ": " + system_error(errno);
        close(listener);
        return nullptr;
    }
    close(listener);
    TunedSocket::tune(connection);

    FdLineSetup setup;
    setup.in_fd = setup.out_fd = connection;
    setup.protocol = setting.telnet ? Protocol::telnet : Protocol::raw;
    setup.ask_terminal_type = setting.telnet && setting.charset == Charset::utf8_if_terminal_says;
    return std::make_shared<FdLine>(setup);
}

// Connects a new stream socket to `address`; gives the connected socket (blocking, as an accepted
// one is), or -1 with the reason in `failure`, 0 in it when the door was asked to end meanwhile.
// A TCP connection is waited for beside the request to end, since a board on another host may
// take its time to answer; a Unix socket connects at once or fails.
int connect_stream(int family, const sockaddr* address, socklen_t length, int& failure)
{
    const bool tcp = family != AF_UNIX;
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | (tcp ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        failure = errno;
        return -1;
    }
    failure = 0;
    int rc = connect(fd, address, length);
    while (rc != 0 && errno == EINTR && !tcp && !host_termination_requested()) rc = connect(fd, address, length);
    if (rc != 0 && !(tcp && errno == EINPROGRESS)) failure = errno == EINTR ? 0 : errno;
    while (rc != 0 && failure == 0 && !host_termination_requested()) {
        std::array<pollfd, 2> fds{pollfd{fd, POLLOUT, 0}, pollfd{host_termination_fd(), POLLIN, 0}};
        const int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0 && errno != EINTR) failure = errno;
        if (n > 0 && fds[0].revents != 0) {
            socklen_t size = sizeof failure;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
            if (failure == 0) rc = 0;
        }
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    if (tcp) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// A board that listens for its door: the door connects to the socket the board named, and the
// connection is the caller's, relayed by the board, from its first byte.
std::shared_ptr<Line> open_connect(const LineSetting& setting, std::string& error)
{
    const bool unix_socket = !setting.path.empty();
    const std::string shown = unix_socket ? setting.path : shown_address(setting.host, setting.port);
    int connection = -1;
    int failure = 0;
    if (unix_socket) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (setting.path.size() >= sizeof address.sun_path) {
            error = "cannot connect to " + shown + ": " + system_error(ENAMETOOLONG);
            return nullptr;
        }
        std::memcpy(address.sun_path, setting.path.c_str(), setting.path.size() + 1);
        connection = connect_stream(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address, failure);
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (const int rc = getaddrinfo(setting.host.c_str(), std::to_string(setting.port).c_str(), &hints, &found);
            rc != 0) {
            error = "cannot connect to " + shown + ": " + gai_strerror(rc);
            return nullptr;
        }
        for (addrinfo* a = found; a && connection < 0 && !host_termination_requested(); a = a->ai_next)
            connection = connect_stream(a->ai_family, a->ai_addr, a->ai_addrlen, failure);
        freeaddrinfo(found);
    }
    if (connection < 0) {
        // Asked to end while connecting: nothing to report.
        if (!host_termination_requested()) error = "cannot connect to " + shown + ": " + system_error(failure);
        return nullptr;
    }
    TunedSocket::tune(connection);

    FdLineSetup setup;
    setup.in_fd = setup.out_fd = connection;
    setup.protocol = setting.telnet ? Protocol::telnet : Protocol::raw;
    setup.ask_terminal_type = setting.charset == Charset::utf8_if_terminal_says;
    return std::make_shared<FdLine>(setup);
}

// A descriptor someone else opened: its socket options and terminal modes go back as they were.
void take_over(int fd, FdLineSetup& setup)
{
    if (is_socket(fd)) {
        if (auto tuned = TunedSocket::tune(fd)) setup.restore_sockets.push_back(*tuned);
    } else {
        ignore_broken_pipes();
    }
}

std::shared_ptr<Line> open_descriptor(const LineSetting& setting, std::string& error)
{
    if (fcntl(setting.fd, F_GETFD) == -1) {
        error = "cannot use descriptor " + std::to_string(setting.fd) + ": " + system_error(errno);
        return nullptr;
    }
    FdLineSetup setup;
    setup.in_fd = setup.out_fd = setting.fd;
    setup.protocol = setting.telnet ? Protocol::telnet : Protocol::raw;
    setup.ask_terminal_type = setting.telnet && setting.charset == Charset::utf8_if_terminal_says;
    take_over(setting.fd, setup);
    setup.restore_tty = make_raw(setting.fd);
    return std::make_shared<FdLine>(setup);
}

std::shared_ptr<Line> open_stdio(const LineSetting& setting)
{
    FdLineSetup setup;
    setup.in_fd = STDIN_FILENO;
    setup.out_fd = STDOUT_FILENO;
    setup.close_fds = false;
    setup.protocol = setting.telnet ? Protocol::telnet : Protocol::raw;
    setup.ask_terminal_type = setting.telnet && setting.charset == Charset::utf8_if_terminal_says;
    take_over(STDOUT_FILENO, setup);
    if (!same_connection(STDIN_FILENO, STDOUT_FILENO)) take_over(STDIN_FILENO, setup);
    setup.restore_tty = make_raw(STDIN_FILENO);
    return std::make_shared<FdLine>(setup);
}

std::shared_ptr<Line> open_serial(const LineSetting& setting, std::string& error)
{
    const int fd = open(setting.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + setting.path + ": " + system_error(errno);
        return nullptr;
    }
    termios t{};
    if (!isatty(fd) || tcgetattr(fd, &t) != 0) {
        error = setting.path + " is not a serial device";
        close(fd);
        return nullptr;
    }
    cfmakeraw(&t);
    // 8N1; CLOCAL so that reads work whatever DCD says (carrier() asks DCD itself); no HUPCL so
    // that DTR stays up, and the caller on line, when the door ends.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | HUPCL | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        error = "cannot set up " + setting.path + ": " + system_error(errno);
        close(fd);
        return nullptr;
    }
    const int raised = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &raised); // fails on a device without modem lines; nothing to raise there

    FdLineSetup setup;
    setup.in_fd = setup.out_fd = fd;
    setup.serial = true;
    return std::make_shared<FdLine>(setup);
}

// The caller is whoever opens the slave. Waits until someone does (as listen waits for its
// caller); Linux reports no hangup on a master whose slave was never opened, so where the wait
// cannot be set up the line starts at once with carrier present.
std::shared_ptr<Line> open_pty(std::string& error, std::string_view name)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::array<char, 128> slave{};
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, slave.data(), slave.size()) != 0) {
        error = std::string("cannot open a pseudo-terminal: ") + system_error(errno);
        if (master >= 0) close(master);
        return nullptr;
    }
    // Termios set on the master apply to the slave: the caller's program gets raw bytes, no echo.
    termios t{};
    if (tcgetattr(master, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
    }
    const int watch = inotify_init1(IN_CLOEXEC);
    const bool watching = watch >= 0 && inotify_add_watch(watch, slave.data(), IN_OPEN) >= 0;
    notice(name, std::string("waiting for a caller on ") + slave.data());
    const WaitNoted noted(name, slave.data());
    if (watching) {
        alignas(inotify_event) std::array<char, sizeof(inotify_event) + NAME_MAX + 1> event;
        const bool came = wait_for_caller(watch);
        if (came) (void)!::read(watch, event.data(), event.size());
        close(watch);
        if (!came) {
            close(master);
            return nullptr;
        }
    }
    if (watch >= 0 && !watching) close(watch);

    FdLineSetup setup;
    setup.in_fd = setup.out_fd = master;
    return std::make_shared<FdLine>(setup);
}

} // namespace

void set_caller_wait_watch(CallerWaitWatch watch) { g_wait_watch = std::move(watch); }

std::vector<std::string> take_written_notices() { return std::exchange(g_written_notices, {}); }

void set_notices_to_standard_error(bool allowed) { g_notices_to_standard_error = allowed; }

std::shared_ptr<Line> open_line(std::string_view value, std::string& error, std::string_view name)
{
    error.clear();
    const std::optional<LineSetting> parsed = parse_line_setting(value, error);
    if (!parsed) return nullptr;
    switch (parsed->kind) {
    case LineKind::none: return nullptr;
    case LineKind::listen: return open_listen(*parsed, error, name);
    case LineKind::connect: return open_connect(*parsed, error);
    case LineKind::stdio: return open_stdio(*parsed);
    case LineKind::fd: return open_descriptor(*parsed, error);
    case LineKind::serial: return open_serial(*parsed, error);
    case LineKind::pty: return open_pty(error, name);
    }
    return nullptr;
}

namespace {

std::shared_ptr<Line> translated(std::shared_ptr<Line> line, const LineSetting& setting)
{
    Translation translation;
    translation.del_as_backspace = !setting.del;
    translation.charset = setting.charset;
    const auto fd_line = std::dynamic_pointer_cast<FdLine>(line);
    if (fd_line && setting.telnet && setting.charset == Charset::utf8_if_terminal_says)
        translation.terminal_type = [fd_line] { return fd_line->terminal_type(); };
    // A terminal to be asked is asked by settle_caller_line, in the machine's wait.
    return std::make_shared<TranslatingLine>(std::move(line), std::move(translation));
}

} // namespace

void settle_caller_line(Line* line, const LineWait& wait)
{
    if (auto* translating = dynamic_cast<TranslatingLine*>(line)) translating->settle(wait);
}

std::shared_ptr<Line> open_caller_line(std::string_view value, std::string& error, std::string_view name)
{
    std::shared_ptr<Line> line = open_line(value, error, name);
    if (!line) return nullptr;
    std::string ignored;
    return translated(std::move(line), *parse_line_setting(value, ignored));
}

std::shared_ptr<Line> open_handed_over_line(int fd, bool telnet, std::string& error)
{
    const ConnectionKind kind = connection_kind(fd);
    if (kind == ConnectionKind::closed) {
        error = "descriptor " + std::to_string(fd) + " is not open";
        return nullptr;
    }
    if (kind == ConnectionKind::other) {
        error = "descriptor " + std::to_string(fd) + " is no socket, pipe or terminal";
        return nullptr;
    }
    LineSetting setting;
    setting.kind = LineKind::fd;
    setting.fd = fd;
    FdLineSetup setup;
    setup.in_fd = setup.out_fd = fd;
    // A board that gives a terminal does its own protocol on the far side of it.
    setup.protocol = telnet && kind != ConnectionKind::terminal ? Protocol::telnet : Protocol::raw;
    setup.negotiate = false;
    take_over(fd, setup);
    setup.restore_tty = make_raw(fd);
    return translated(std::make_shared<FdLine>(setup), setting);
}

} // namespace host
