#include "host/open_line.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/connection.h"
#include "host/fd_line.h"
#include "host/line_setting.h"
#include "host/termination.h"
#include "host/translating_line.h"

namespace host {

namespace {

std::string system_error(int number) { return std::strerror(number); }

std::vector<std::string> g_written_notices;

void notice(std::string_view name, const std::string& text)
{
    const std::string line = std::string(name) + ": " + text;
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
    g_written_notices.push_back(line);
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
bool wait_for_caller(int fd)
{
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{host_termination_fd(), POLLIN, 0}};
        if (host_termination_requested()) return false;
        const int n = ::poll(fds.data(), fds.size(), -1);
        if (host_termination_requested()) return false;
        if (n < 0 && errno != EINTR) return true; // the wait itself failed: the call that follows reports why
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
    int connection;
    for (;;) {
        if (!wait_for_caller(listener)) {
            close(listener);
            return nullptr;
        }
        connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue; // the caller left again
        if (connection >= 0) {
            if (!gone_before_answered(connection)) break;
            close(connection);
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
    setup.ask_terminal_type = setting.charset == Charset::utf8_if_terminal_says;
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
    setup.ask_terminal_type = setting.charset == Charset::utf8_if_terminal_says;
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

std::vector<std::string> take_written_notices() { return std::exchange(g_written_notices, {}); }

std::shared_ptr<Line> open_line(std::string_view value, std::string& error, std::string_view name)
{
    error.clear();
    const std::optional<LineSetting> parsed = parse_line_setting(value, error);
    if (!parsed) return nullptr;
    switch (parsed->kind) {
    case LineKind::none: return nullptr;
    case LineKind::listen: return open_listen(*parsed, error, name);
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
    if (const auto fd_line = std::dynamic_pointer_cast<FdLine>(line))
        translation.terminal_type = [fd_line] { return fd_line->terminal_type(); };
    auto translating = std::make_shared<TranslatingLine>(std::move(line), std::move(translation));
    // Decided before the door writes, so that no write has to read the client's answer.
    translating->await_character_set();
    return translating;
}

} // namespace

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
