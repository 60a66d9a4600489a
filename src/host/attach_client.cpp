/*
 * Lends the sysop's terminal to a running door over a Unix socket. run_attached_console connects,
 * sends the attach message, waits for one answer and only then opens the display; after that a
 * poll loop carries frames from the door to the screen and keys from the terminal to the door.
 * read_answer takes nothing beyond the first message, so the loop's own reader starts at a message
 * boundary. The loop ends on the leave key, when the door goes, when the terminal hangs up or when
 * poll fails.
 */
#include "host/attach_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/cp437.h"
#include "host/terminal_display.h"

namespace host {

namespace {

// What the sysop types to leave the door: Ctrl-].
constexpr char leave_key = 0x1D;
constexpr std::size_t max_keys_message = 256;
// How long the door may take to take the console on: it does so at its next wait for input.
constexpr int attach_answer_ms = 10000;

volatile std::sig_atomic_t g_resized = 0;
extern "C" void on_window_change(int) { g_resized = 1; }

// A stream socket may accept only part of the bytes, so this repeats until all are taken.
// MSG_NOSIGNAL turns a vanished door into a false result instead of a SIGPIPE that would kill the
// program.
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

// The attach message, with the sysop's terminal passed along for a shell the sysop starts.
void send_attach(int fd, int terminal)
{
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    std::string payload;
    // The process id goes low byte first: 0x1234 is sent as 34 12 00 00.
    for (int shift = 0; shift < 32; shift += 8) payload.push_back(static_cast<char>((pid >> shift) & 0xFF));
    std::string bytes = encode_message(ConsoleMessage::attach, payload);
    iovec io{bytes.data(), bytes.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (terminal >= 0) {
        // SCM_RIGHTS gives the receiver its own descriptor for the same terminal, which is why the
        // caller can close this one right after sending.
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &terminal, sizeof terminal);
    }
    ssize_t n;
    // The result is not passed on: if the send fails, read_answer still finds the door's refusal,
    // or its silence.
    do n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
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
        // Catching the signal also makes a blocked poll return with EINTR, so a window change
        // takes the loop round to the display without a key press.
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

int connect_console(const std::string& path, std::string& reason)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The field must hold the closing NUL too, so a path of exactly its size is already too long.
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
        // The reason is built before the close, which could overwrite errno.
        reason = "cannot connect to " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<ConsoleRecord> read_answer(int fd, int milliseconds)
{
    ConsoleReader reader(ConsoleReader::Side::console);
    std::vector<ConsoleRecord> records;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (records.empty()) {
        // The time left is worked out anew on each turn against a fixed deadline, so interrupts
        // and bytes that trickle in cannot stretch the wait.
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
        // A hang-up, a read error and bytes that break the protocol all count as no answer.
        if (n <= 0 || !reader.feed(std::string_view(&byte, 1), records)) return std::nullopt;
    }
    return records.front();
}

int run_attached_console(const std::string& path)
{
    std::string reason;
    const int fd = connect_console(path, reason);
    if (fd < 0) {
        std::fprintf(stderr, "ecla: %s\n", reason.c_str());
        return 1;
    }
    // /dev/tty is the controlling terminal even when standard input or output is redirected.
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
        std::fprintf(stderr, "ecla: --attach needs a terminal: %s\n", std::strerror(errno));
        ::close(fd);
        return 1;
    }
    // A door that refuses this user answers and hangs up at once, maybe before the attach is sent:
    // its answer is read all the same.
    send_attach(fd, terminal);
    ::close(terminal);
    const std::optional<ConsoleRecord> answer = read_answer(fd, attach_answer_ms);
    if (!answer || answer->type != ConsoleMessage::accepted) {
        if (answer && answer->type == ConsoleMessage::refused)
            std::fprintf(stderr, "ecla: the door refused the console: %s\n",
                         cp437_text_to_utf8(answer->payload).c_str());
        else std::fprintf(stderr, "ecla: the door did not take the console\n");
        ::close(fd);
        return 1;
    }
    std::string error;
    // Opened only once the door has accepted, so the messages above print on an ordinary screen.
    std::unique_ptr<TerminalDisplay> display = TerminalDisplay::open("tty", error);
    if (!display) {
        std::fprintf(stderr, "ecla: %s\n", error.c_str());
        ::close(fd);
        return 1;
    }
    display->set_keeps_last_words(false);
    // Built after the display, so these handlers replace any that opening it installed, and
    // destroyed after the display is reset below.
    const Signals signals;
    ConsoleReader reader(ConsoleReader::Side::console);
    pc::Frame screen; // the door's screen as last shown
    bool suspended = false;
    bool door_gone = false;
    bool leave = false;
    int timeout = -1;
    while (!leave && !door_gone) {
        // poll skips a negative descriptor: while suspended, the keyboard is left to whatever the
        // door runs on the terminal.
        pollfd fds[2] = {{fd, POLLIN, 0}, {suspended ? -1 : display->input_fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) break;
        timeout = -1;
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[16384];
            // MSG_DONTWAIT keeps a wake-up without data from blocking the loop. EAGAIN and EINTR
            // then mean "nothing yet", while 0 bytes means the door has closed its end.
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            std::vector<ConsoleRecord> records;
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) door_gone = true;
            else if (n > 0 && !reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)), records))
                door_gone = true;
            for (const ConsoleRecord& record : records) {
                switch (record.type) {
                case ConsoleMessage::frame:
                    if (auto frame = decode_frame(record.payload)) {
                        screen = std::move(*frame);
                        display->present(screen);
                    }
                    break;
                case ConsoleMessage::changes:
                    // Changes only make sense on top of a full frame, so those that come before
                    // the first one are dropped.
                    if (!screen.cells.empty() && apply_changes(screen, record.payload)) display->present(screen);
                    break;
                case ConsoleMessage::beep: display->beep(); break;
                case ConsoleMessage::suspend:
                    display->suspend();
                    suspended = true;
                    // Sent after the display has let go of the terminal, so the door never hears
                    // it too early.
                    if (!send_all(fd, encode_message(ConsoleMessage::suspended))) door_gone = true;
                    break;
                case ConsoleMessage::resume:
                    suspended = false;
                    display->resume();
                    break;
                default: break;
                }
            }
        }
        if (suspended) continue;
        if (display->input_fd() < 0) break; // the sysop's terminal has hung up
        std::string keys;
        g_resized = 0;
        display->read_keys(keys);
        // After key input the next poll waits only briefly, so read_keys runs again soon and an
        // Escape pressed alone need not wait for another key.
        if (ready > 0 && (fds[1].revents & POLLIN)) timeout = 2 * static_cast<int>(KeyDecoder::escape_wait_ms);
        std::string typed;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // An extended key is a NUL and a second byte. Both are taken together, so a second
            // byte of 0x1D is not mistaken for the leave key.
            if (keys[i] == '\0' && i + 1 < keys.size()) {
                typed += keys.substr(i++, 2);
                continue;
            }
            if (keys[i] == leave_key) {
                // Keys typed before the leave key are still sent below; those after it are
                // dropped.
                leave = true;
                break;
            }
            typed += keys[i];
        }
        std::size_t at = 0;
        while (at < typed.size() && !door_gone) {
            std::size_t length = std::min(max_keys_message, typed.size() - at);
            // An extended key is never split between two messages.
            if (at + length < typed.size() && typed[at + length - 1] == '\0') --length;
            if (!send_all(fd, encode_message(ConsoleMessage::keys, typed.substr(at, length)))) door_gone = true;
            at += length;
        }
    }
    // Gives the terminal back before the last message is printed, so that it lands on the normal
    // screen.
    display.reset();
    ::close(fd);
    if (door_gone) std::fprintf(stderr, "ecla: the door has ended\n");
    return 0;
}

} // namespace host
