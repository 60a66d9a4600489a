#include "host/console/attach_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/console/console_socket.h"
#include "host/cp437.h"
#include "host/screen/terminal_display.h"
#include "pc/program_name.h"

namespace host {

namespace {

// What the sysop types to leave the door: Ctrl-].
constexpr char leave_key = 0x1D;
constexpr std::size_t max_keys_message = 256;
// How long the door may take to take the console on: it does so at its next wait for input.
constexpr int attach_answer_ms = 10000;
// How long what the console itself says stays over the door's screen.
constexpr auto notice_time = std::chrono::seconds(5);

volatile std::sig_atomic_t g_resized = 0;
extern "C" void on_window_change(int) { g_resized = 1; }

bool send_all(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string attach_message()
{
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    std::string payload;
    for (int shift = 0; shift < 32; shift += 8) payload.push_back(static_cast<char>((pid >> shift) & 0xFF));
    return encode_message(ConsoleMessage::attach, payload);
}

// The answer to the door's `lend`: the terminal for its shell rides along.
bool send_lent(int fd, int terminal)
{
    std::string bytes = encode_message(ConsoleMessage::lent);
    iovec io{bytes.data(), bytes.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (terminal >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &terminal, sizeof terminal);
    }
    ssize_t n;
    do n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(bytes.size());
}

// A pseudo-terminal for the door's shell, the size of the sysop's: the master stays here, the
// slave goes to the door. False when none can be had.
bool open_shell_terminal(int sysop_terminal, int& master, int& slave)
{
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0 || (slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
        if (master >= 0) ::close(master);
        master = slave = -1;
        return false;
    }
    winsize size{};
    if (::ioctl(sysop_terminal, TIOCGWINSZ, &size) == 0) ::ioctl(master, TIOCSWINSZ, &size);
    return true;
}

// Writes all of `bytes` to `fd` (a terminal or a pseudo-terminal's master); false when it fails.
bool write_all(int fd, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The door's screen with `text` on its last row, for what the console says there itself.
pc::Frame with_notice(const pc::Frame& screen, const std::string& text)
{
    pc::Frame shown = screen;
    if (shown.cells.empty()) return shown;
    const std::size_t row = static_cast<std::size_t>(shown.rows - 1) * static_cast<std::size_t>(shown.columns) * 2;
    for (int column = 0; column < shown.columns; ++column) {
        const std::size_t at = row + static_cast<std::size_t>(column) * 2;
        const auto index = static_cast<std::size_t>(column);
        shown.cells[at] = static_cast<std::uint8_t>(index < text.size() ? text[index] : ' ');
        shown.cells[at + 1] = 0x4F; // white on red
    }
    return shown;
}

// Ends curses on every way out, so the sysop's terminal is always given back as it was.
struct Signals {
    struct sigaction old_winch {};
    struct sigaction old_int {};
    struct sigaction old_quit {};
    struct sigaction old_tstp {};
    Signals()
    {
        struct sigaction action {};
        action.sa_handler = on_window_change;
        sigemptyset(&action.sa_mask);
        sigaction(SIGWINCH, &action, &old_winch);
        // While the door's shell has the terminal, its Ctrl-C and Ctrl-Z are the shell's business.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &old_int);
        sigaction(SIGQUIT, &ignore, &old_quit);
        sigaction(SIGTSTP, &ignore, &old_tstp);
    }
    ~Signals()
    {
        sigaction(SIGWINCH, &old_winch, nullptr);
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        sigaction(SIGTSTP, &old_tstp, nullptr);
    }
};

} // namespace

std::optional<uid_t> peer_uid(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return credentials.uid;
}

int connect_console(const std::string& path, std::string& reason, std::optional<uid_t> owner)
{
    if (owner) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            reason = "cannot connect to " + path + ": " + std::strerror(errno);
            return -1;
        }
        if (!S_ISSOCK(info.st_mode)) {
            reason = path + " is no socket (made by " + user_text(info.st_uid) + ")";
            return -1;
        }
        if (info.st_uid != *owner) {
            reason =
                path + " was made by " + user_text(info.st_uid) + ", not by the directory's owner " + user_text(*owner);
            return -1;
        }
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        reason = path + ": the path is too long for a socket";
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = std::string("cannot open a socket: ") + std::strerror(errno);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        reason = "cannot connect to " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (owner) {
        const std::optional<uid_t> peer = peer_uid(fd);
        if (!peer || *peer != *owner) {
            reason = path + " is served by " + (peer ? user_text(*peer) : std::string("an unknown user")) +
                     ", not by the directory's owner " + user_text(*owner);
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

std::optional<ConsoleRecord> read_answer(int fd, int milliseconds)
{
    ConsoleReader reader(ConsoleReader::Side::console);
    std::vector<ConsoleRecord> records;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (records.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        // One byte at a time: what follows the answer is the caller's to read.
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !reader.feed(std::string_view(&byte, 1), records)) return std::nullopt;
    }
    return records.front();
}

namespace {

// A console attached to a door: the door's screen drawn on the sysop's terminal, the sysop's keys
// sent to the door, and the sysop's terminal carried to the shell's pseudo-terminal while the door
// has lent it for ALT-D.
class AttachedConsole {
public:
    AttachedConsole(int fd, int terminal, std::unique_ptr<TerminalDisplay> display, std::string no_terminal)
        : m_fd(fd), m_terminal(terminal), m_display(std::move(display)), m_no_terminal(std::move(no_terminal))
    {
        m_display->set_keeps_last_words(false);
    }
    ~AttachedConsole()
    {
        stop_relay();
        m_display.reset();
        ::close(m_fd);
        ::close(m_terminal);
    }
    AttachedConsole(const AttachedConsole&) = delete;
    AttachedConsole& operator=(const AttachedConsole&) = delete;

    // Runs until the sysop leaves or the door goes; true when the door went.
    bool run()
    {
        while (!m_leave && !m_door_gone) {
            pollfd fds[4] = {{m_fd, POLLIN, 0},
                             {m_suspended ? -1 : m_display->input_fd(), POLLIN, 0},
                             {m_relaying ? m_terminal : -1, POLLIN, 0},
                             {m_relaying ? m_master : -1, POLLIN, 0}};
            const int ready = ::poll(fds, 4, wait_ms());
            if (ready < 0 && errno != EINTR) break;
            m_timeout = -1;
            if (!m_notice.empty() && std::chrono::steady_clock::now() >= m_notice_end) {
                m_notice.clear();
                if (!m_suspended) show();
            }
            if (m_relaying && g_resized) {
                g_resized = 0;
                winsize size{};
                if (::ioctl(m_terminal, TIOCGWINSZ, &size) == 0) ::ioctl(m_master, TIOCSWINSZ, &size);
            }
            if (ready > 0 && m_relaying && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && !relay_to_shell()) break;
            if (ready > 0 && m_relaying && (fds[3].revents & (POLLIN | POLLHUP | POLLERR))) relay_from_shell();
            if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) serve_door();
            if (m_suspended) continue;
            if (m_display->input_fd() < 0) break; // the sysop's terminal has hung up
            send_keys(ready > 0 && (fds[1].revents & POLLIN));
        }
        return m_door_gone;
    }

private:
    // Until the console's own notice goes, or a pending ESC's wait ends.
    int wait_ms() const
    {
        int wait = m_timeout;
        if (!m_notice.empty()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(m_notice_end - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
            if (m_timeout >= 0) wait = std::min(wait, m_timeout);
        }
        return wait;
    }

    void show() { m_display->present(m_notice.empty() ? m_screen : with_notice(m_screen, m_notice)); }

    // The sysop's keys to the shell; false when the sysop's terminal has gone, and the console
    // with it (the shell is hung up then).
    bool relay_to_shell()
    {
        char bytes[4096];
        const ssize_t n = ::read(m_terminal, bytes, sizeof bytes);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return false;
        return n < 0 || write_all(m_master, bytes, static_cast<std::size_t>(n));
    }

    void relay_from_shell()
    {
        char bytes[4096];
        const ssize_t n = ::read(m_master, bytes, sizeof bytes);
        if (n > 0) (void)write_all(m_terminal, bytes, static_cast<std::size_t>(n));
        // The shell has let go of the pseudo-terminal: the door's resume follows.
        else if (n == 0 || (errno != EINTR && errno != EAGAIN)) end_raw();
    }

    void end_raw()
    {
        if (m_relaying) ::tcsetattr(m_terminal, TCSAFLUSH, &m_sysop_modes);
        m_relaying = false;
    }

    void stop_relay()
    {
        end_raw();
        if (m_master >= 0) ::close(m_master);
        m_master = -1;
    }

    void serve_door()
    {
        char buffer[16384];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        std::vector<ConsoleRecord> records;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) m_door_gone = true;
        else if (n > 0 && !m_reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)), records))
            m_door_gone = true;
        for (const ConsoleRecord& record : records) take(record);
    }

    void take(const ConsoleRecord& record)
    {
        switch (record.type) {
        case ConsoleMessage::frame:
            if (auto frame = decode_frame(record.payload)) {
                m_screen = std::move(*frame);
                show();
            }
            break;
        case ConsoleMessage::changes:
            if (!m_screen.cells.empty() && apply_changes(m_screen, record.payload)) show();
            break;
        case ConsoleMessage::beep: m_display->beep(); break;
        case ConsoleMessage::lend: lend(); break;
        case ConsoleMessage::suspend:
            m_display->suspend();
            m_suspended = true;
            if (m_master >= 0 && ::tcgetattr(m_terminal, &m_sysop_modes) == 0) {
                termios raw = m_sysop_modes;
                ::cfmakeraw(&raw);
                m_relaying = ::tcsetattr(m_terminal, TCSAFLUSH, &raw) == 0;
            }
            if (!send_all(m_fd, encode_message(ConsoleMessage::suspended))) m_door_gone = true;
            break;
        case ConsoleMessage::resume:
            stop_relay();
            m_suspended = false;
            m_display->resume();
            break;
        default: break;
        }
    }

    // The door asks for a terminal for its shell: a new pseudo-terminal's slave, or why not.
    void lend()
    {
        int slave = -1;
        stop_relay();
        std::string refusal = m_no_terminal;
        if (refusal.empty() && !open_shell_terminal(m_terminal, m_master, slave))
            refusal = std::string("No shell here: no pseudo-terminal for it: ") + std::strerror(errno);
        if (refusal.empty()) {
            if (!send_lent(m_fd, slave)) m_door_gone = true;
            ::close(slave);
            return;
        }
        // Said on the sysop's screen, where the key was pressed.
        m_notice = refusal;
        m_notice_end = std::chrono::steady_clock::now() + notice_time;
        show();
        if (!send_all(m_fd, encode_message(ConsoleMessage::not_lent, refusal))) m_door_gone = true;
    }

    // The sysop's keys to the door, but for the key that leaves.
    void send_keys(bool terminal_typed)
    {
        std::string keys;
        g_resized = 0;
        m_display->read_keys(keys);
        if (terminal_typed) m_timeout = 2 * static_cast<int>(KeyDecoder::escape_wait_ms);
        std::string typed;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == '\0' && i + 1 < keys.size()) {
                typed += keys.substr(i++, 2);
                continue;
            }
            if (keys[i] == leave_key) {
                m_leave = true;
                break;
            }
            typed += keys[i];
        }
        std::size_t at = 0;
        while (at < typed.size() && !m_door_gone) {
            std::size_t length = std::min(max_keys_message, typed.size() - at);
            // An extended key is never split between two messages.
            if (at + length < typed.size() && typed[at + length - 1] == '\0') --length;
            if (!send_all(m_fd, encode_message(ConsoleMessage::keys, typed.substr(at, length)))) m_door_gone = true;
            at += length;
        }
    }

    const int m_fd;
    const int m_terminal;
    std::unique_ptr<TerminalDisplay> m_display;
    const std::string m_no_terminal; // why no terminal is lent for a shell, or empty
    ConsoleReader m_reader{ConsoleReader::Side::console};
    pc::Frame m_screen; // the door's screen as last shown
    // What the console says itself, over the door's screen for a while.
    std::string m_notice;
    std::chrono::steady_clock::time_point m_notice_end;
    bool m_suspended = false;
    bool m_door_gone = false;
    bool m_leave = false;
    int m_timeout = -1;
    // While the door's shell runs on the lent pseudo-terminal, the sysop's terminal is carried to
    // and from its master, raw; its own modes come back after.
    int m_master = -1;
    bool m_relaying = false;
    termios m_sysop_modes{};
};

} // namespace

int run_attached_console(const std::string& path, uid_t owner)
{
    std::string reason;
    const int fd = connect_console(path, reason, owner);
    if (fd < 0) {
        std::fprintf(stderr, "%s\n", pc::program_line(reason).c_str());
        return 1;
    }
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
        std::fprintf(stderr, "%s\n",
                     pc::program_line(std::string("--attach needs a terminal: ") + std::strerror(errno)).c_str());
        ::close(fd);
        return 1;
    }
    // A shell on the door's side runs as the door's user: only a door of this user is lent a
    // terminal for one.
    std::string no_terminal = owner == ::geteuid()
                                  ? std::string()
                                  : "No shell here: the door runs as " + user_text(owner) + ", this console as " +
                                        user_text(::geteuid()) + " (attach as " + user_text(owner) + " for one)";
    // A door that refuses this user answers and hangs up at once, maybe before the attach is sent:
    // its answer is read all the same.
    (void)send_all(fd, attach_message());
    const std::optional<ConsoleRecord> answer = read_answer(fd, attach_answer_ms);
    if (!answer || answer->type != ConsoleMessage::accepted) {
        if (answer && answer->type == ConsoleMessage::refused)
            std::fprintf(
                stderr, "%s\n",
                pc::program_line("the door refused the console: " + cp437_text_to_utf8(answer->payload)).c_str());
        else std::fprintf(stderr, "%s\n", pc::program_line("the door did not take the console").c_str());
        ::close(fd);
        ::close(terminal);
        return 1;
    }
    std::string error;
    std::unique_ptr<TerminalDisplay> display = TerminalDisplay::open("tty", error);
    if (!display) {
        std::fprintf(stderr, "%s\n", pc::program_line(error).c_str());
        ::close(fd);
        ::close(terminal);
        return 1;
    }
    const Signals signals;
    const bool door_gone = AttachedConsole(fd, terminal, std::move(display), std::move(no_terminal)).run();
    if (door_gone) std::fprintf(stderr, "%s\n", pc::program_line("the door has ended").c_str());
    return 0;
}

} // namespace host
