#include "host/lines/fd_line.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "host/lines/telnet_core.h"
#include "host/termination.h"

namespace host {

namespace {

// The termios rates, slowest first.
struct Rate {
    std::uint32_t bits_per_second;
    speed_t code;
};
constexpr std::array rates{
    Rate{50, B50},           Rate{75, B75},           Rate{110, B110},         Rate{134, B134},
    Rate{150, B150},         Rate{200, B200},         Rate{300, B300},         Rate{600, B600},
    Rate{1200, B1200},       Rate{1800, B1800},       Rate{2400, B2400},       Rate{4800, B4800},
    Rate{9600, B9600},       Rate{19200, B19200},     Rate{38400, B38400},     Rate{57600, B57600},
    Rate{115200, B115200},   Rate{230400, B230400},   Rate{460800, B460800},   Rate{500000, B500000},
    Rate{576000, B576000},   Rate{921600, B921600},   Rate{1000000, B1000000}, Rate{1152000, B1152000},
    Rate{1500000, B1500000}, Rate{2000000, B2000000}, Rate{2500000, B2500000}, Rate{3000000, B3000000},
    Rate{3500000, B3500000}, Rate{4000000, B4000000},
};

// The termios rate nearest to `bits_per_second`; halfway between two, the faster.
speed_t nearest_rate(std::uint32_t bits_per_second)
{
    const Rate* best = &rates.front();
    for (const Rate& r : rates) {
        const auto distance = [&](const Rate& x) {
            return x.bits_per_second > bits_per_second ? x.bits_per_second - bits_per_second
                                                       : bits_per_second - x.bits_per_second;
        };
        if (distance(r) <= distance(*best)) best = &r;
    }
    return best->code;
}

} // namespace

FdLine::FdLine(FdLineSetup setup)
    : m_in(setup.in_fd), m_out(setup.out_fd), m_close_fds(setup.close_fds), m_in_socket(is_socket(setup.in_fd)),
      m_out_socket(is_socket(setup.out_fd)), m_in_tcp(is_tcp_socket(setup.in_fd)), m_serial(setup.serial),
      m_restore_tty(setup.restore_tty), m_restore_sockets(std::move(setup.restore_sockets)),
      m_clock(std::move(setup.clock))
{
    m_wake_writer = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // A socket's sends say MSG_DONTWAIT; a pipe's or terminal's writes need the descriptor's flag.
    if (!m_out_socket) {
        const int flags = fcntl(m_out, F_GETFL);
        if (flags >= 0 && !(flags & O_NONBLOCK) && fcntl(m_out, F_SETFL, flags | O_NONBLOCK) == 0)
            m_restore_out_flags = flags;
    }
    if (m_serial) {
        int status = 0;
        m_modem_lines = ioctl(m_in, TIOCMGET, &status) == 0;
    }
    if (setup.protocol == Protocol::telnet) {
        m_telnet = std::make_unique<TelnetCore>(setup.ask_terminal_type, setup.negotiate);
        std::lock_guard<std::mutex> out(m_out_lock);
        m_unsent = m_telnet->take_output();
        send_all(m_unsent);
    }
}

FdLine::~FdLine()
{
    if (m_restore_tty) tcsetattr(m_in, TCSANOW, &*m_restore_tty);
    if (m_restore_out_flags >= 0) fcntl(m_out, F_SETFL, m_restore_out_flags);
    for (const TunedSocket& socket : m_restore_sockets) socket.restore();
    if (m_wake_writer >= 0) close(m_wake_writer);
    if (m_close_fds) {
        close(m_in);
        if (m_out != m_in) close(m_out);
    }
}

std::size_t FdLine::read(std::uint8_t* buffer, std::size_t max)
{
    std::lock_guard<std::mutex> in(m_in_lock);
    // What is already typed goes first; the kernel is asked again once it has all been taken.
    if (m_typed_start == m_typed.size()) pump_input();
    const std::size_t n = std::min(max, m_typed.size() - m_typed_start);
    if (n > 0) m_looks_without_read = 0;
    std::memcpy(buffer, m_typed.data() + m_typed_start, n);
    m_typed_start += n;
    if (m_typed_start == m_typed.size()) {
        m_typed.clear();
        m_typed_start = 0;
    }
    return n;
}

bool FdLine::input_waiting()
{
    std::lock_guard<std::mutex> in(m_in_lock);
    if (m_typed_start == m_typed.size()) pump_input();
    return m_typed_start < m_typed.size();
}

void FdLine::pump_input()
{
    if (!m_connected) return;
    if (m_telnet) {
        send_answers_without_waiting();
        std::lock_guard<std::mutex> core(m_core_lock);
        // Back-pressure: a peer that sends negotiation but never reads our answers waits for us.
        if (m_telnet->output().size() >= answer_limit) return;
    }
    if (m_typed_start > 0) {
        m_typed.erase(0, m_typed_start);
        m_typed_start = 0;
    }
    const std::size_t room = typed_capacity - std::min(typed_capacity, m_typed.size());
    if (room == 0) return;
    // The descriptor was found empty and its reader has not slept since, or its reader's last
    // sleep watched it and it showed nothing: the kernel holds nothing a wait would have woken
    // for, so it is not asked again (a reader that polls on without sleeping asks again once
    // drained_recheck has passed since).
    const std::chrono::steady_clock::time_point checked = std::chrono::steady_clock::now();
    const pc::DescriptorSleeps& sleeps = pc::t_descriptor_sleeps;
    if (m_drained && m_drained_thread == std::this_thread::get_id()) {
        if (m_drained_sleeps == sleeps.count && checked - m_drained_at < drained_recheck) return;
        if (m_drained_sleeps != sleeps.count && sleeps.quiet_at_last(m_in) && checked - sleeps.woke < drained_recheck)
            return;
    }

    std::array<std::uint8_t, typed_capacity> chunk;
    ssize_t n;
    if (m_in_socket) {
        n = recv(m_in, chunk.data(), room, MSG_DONTWAIT);
    } else {
        pollfd p{m_in, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) {
            note_drained(checked);
            return;
        }
        n = ::read(m_in, chunk.data(), room);
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) note_drained(checked);
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        hang_up();
        return;
    }
    // Less than there was room for: the kernel held no more.
    m_drained = false;
    if (static_cast<std::size_t>(n) < room) note_drained(checked);
    if (n == 0) {
        hang_up();
        return;
    }
    if (m_in_tcp && std::memchr(chunk.data(), 0x1B, static_cast<std::size_t>(n))) {
        // A key's sequence begun (ESC) is acknowledged at once: a caller whose stack holds back
        // small writes until then (Nagle) sends the rest of it now, not after a delayed
        // acknowledgement. Other keys' acknowledgements go out with their echo.
        const int one = 1;
        setsockopt(m_in, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    if (!m_telnet) {
        m_typed.append(reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(n));
        return;
    }
    bool ended;
    {
        std::lock_guard<std::mutex> core(m_core_lock);
        m_telnet->receive(chunk.data(), static_cast<std::size_t>(n), m_typed);
        ended = m_telnet->ended();
    }
    if (ended) {
        hang_up();
        return;
    }
    send_answers_without_waiting();
}

void FdLine::note_drained(std::chrono::steady_clock::time_point at)
{
    m_drained = true;
    m_drained_at = at;
    m_drained_sleeps = pc::t_descriptor_sleeps.count;
    m_drained_thread = std::this_thread::get_id();
}

void FdLine::send_answers_without_waiting()
{
    std::unique_lock<std::mutex> out(m_out_lock, std::try_to_lock);
    if (!out.owns_lock()) return; // a write is under way; it sends the answers after its data
    if (m_unsent.size() < answer_limit) {
        std::lock_guard<std::mutex> core(m_core_lock);
        m_unsent += m_telnet->take_output();
    }
    std::size_t done = 0;
    bool would_block = false;
    while (done < m_unsent.size() && !would_block && m_connected) {
        const std::size_t n = send_some(m_unsent.data() + done, m_unsent.size() - done, would_block);
        if (n == 0 && !would_block) break;
        done += n;
    }
    m_unsent.erase(0, done);
}

std::size_t FdLine::send_some(const char* bytes, std::size_t size, bool& would_block)
{
    would_block = false;
    for (;;) {
        const ssize_t n =
            m_out_socket ? ::send(m_out, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT) : ::write(m_out, bytes, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            would_block = true;
            return 0;
        }
        hang_up();
        return 0;
    }
}

void FdLine::send_all(std::string& bytes)
{
    if (m_output_given_up) {
        bytes.clear();
        return;
    }
    std::size_t done = 0;
    bool progressed = false;                                         // bytes went out since the stall was last stamped
    std::optional<std::chrono::steady_clock::time_point> give_up_at; // once the door is asked to end
    while (done < bytes.size() && m_connected) {
        bool would_block = false;
        const std::size_t n = send_some(bytes.data() + done, bytes.size() - done, would_block);
        done += n;
        if (n > 0) {
            progressed = true;
            give_up_at.reset();
        }
        if (!would_block) continue;
        // A stall counts from the moment the line stopped taking bytes, stamped only then: a
        // write that goes out at once reads no clock.
        if (progressed || m_stalled_since.load() == no_stall) {
            m_stalled_since.store(now().time_since_epoch().count());
            progressed = false;
        }
        if (stalled_too_long()) {
            hang_up();
            break;
        }
        // Waits for room, a lost call or the request to end; never longer than the stall limit.
        const bool ending = host_termination_requested();
        if (ending && !give_up_at) give_up_at = std::chrono::steady_clock::now() + ending_grace;
        // A line that takes nothing within the grace gets no more output: the door is ending. The
        // caller has not hung up, so the carrier stays; the door ends as it was asked to.
        if (give_up_at && std::chrono::steady_clock::now() >= *give_up_at) {
            m_output_given_up = true;
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_stalled_since.load())) +
            stall_limit - now());
        const int timeout =
            give_up_at ? static_cast<int>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(
                                                                        *give_up_at - std::chrono::steady_clock::now())
                                                                        .count()))
                       : static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
        std::array<pollfd, 3> p{pollfd{m_out, POLLOUT, 0}, pollfd{m_wake_writer, POLLIN, 0},
                                pollfd{ending ? -1 : host_termination_fd(), POLLIN, 0}};
        // On the machine's main line this is the machine's wait, which serves the sysop's console.
        const int ready = pc::wait_for_line_output(p.data(), p.size(), timeout);
        if (ready < 0) {
            if (errno != EINTR) hang_up();
            continue;
        }
        if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p[0].revents & POLLOUT)) hang_up();
    }
    m_stalled_since.store(no_stall);
    bytes.clear();
}

void FdLine::write(const std::uint8_t* data, std::size_t size)
{
    // Writing reads nothing: a hang-up shows here once a read or a failed send has seen it.
    if (m_connected && stalled_too_long()) hang_up();
    if (!m_connected || !modem_carrier()) return;
    std::lock_guard<std::mutex> out(m_out_lock);
    if (m_telnet) {
        std::lock_guard<std::mutex> core(m_core_lock);
        m_telnet->send(data, size);
        m_unsent += m_telnet->take_output();
    } else {
        m_unsent.append(reinterpret_cast<const char*>(data), size);
    }
    send_all(m_unsent);
}

void FdLine::flush()
{
    std::lock_guard<std::mutex> out(m_out_lock);
    if (m_telnet) {
        std::lock_guard<std::mutex> core(m_core_lock);
        m_unsent += m_telnet->take_output();
    }
    send_all(m_unsent);
    if (m_serial && m_connected && !m_output_given_up) tcdrain(m_out);
}

bool FdLine::carrier()
{
    if (m_connected) {
        std::lock_guard<std::mutex> in(m_in_lock);
        // A reading door comes to the end of the stream itself: while it has typed bytes to take,
        // the kernel is asked again only once they are all taken, or every so many looks once
        // the door has stopped reading. A pasting caller's keys cost no system call each.
        const bool reading = ++m_looks_without_read < looks_before_hangup_check;
        if (!reading || m_typed_start == m_typed.size()) pump_input();
        if (m_connected && !reading && m_typed.size() - m_typed_start >= typed_capacity) {
            // The typed buffer may be full, so the end of the stream is not read yet: a hangup
            // with nothing left to read still drops the carrier.
            pollfd p{m_in, POLLIN, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLIN)) hang_up();
        }
        if (!reading) m_looks_without_read = 0;
    }
    if (m_connected && stalled_too_long()) hang_up();
    return m_connected && modem_carrier();
}

bool FdLine::input_held()
{
    if (!m_telnet || !m_connected) return false;
    std::lock_guard<std::mutex> core(m_core_lock);
    return m_telnet->output().size() >= answer_limit;
}

std::chrono::steady_clock::time_point FdLine::now() const
{
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

bool FdLine::stalled_too_long()
{
    const std::int64_t since = m_stalled_since.load();
    if (since == no_stall) return false;
    return now() - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since)) >= stall_limit;
}

bool FdLine::modem_carrier() const
{
    if (!m_modem_lines) return true;
    int status = 0;
    if (ioctl(m_in, TIOCMGET, &status) != 0) return false;
    return (status & TIOCM_CD) != 0;
}

void FdLine::set_speed(std::uint32_t bits_per_second)
{
    if (!m_serial || bits_per_second == 0) return;
    std::lock_guard<std::mutex> tty(m_tty_lock);
    termios t{};
    if (tcgetattr(m_out, &t) != 0) return;
    const speed_t code = nearest_rate(bits_per_second);
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
    tcsetattr(m_out, TCSANOW, &t);
}

std::optional<std::string> FdLine::terminal_type()
{
    if (!m_telnet) return std::nullopt;
    std::lock_guard<std::mutex> in(m_in_lock);
    pump_input();
    std::lock_guard<std::mutex> core(m_core_lock);
    return m_telnet->terminal_type();
}

void FdLine::set_modem_line(int line, bool on)
{
    if (!m_modem_lines) return;
    std::lock_guard<std::mutex> tty(m_tty_lock);
    ioctl(m_out, on ? TIOCMBIS : TIOCMBIC, &line);
}

void FdLine::set_dtr(bool on) { set_modem_line(TIOCM_DTR, on); }

void FdLine::set_rts(bool on) { set_modem_line(TIOCM_RTS, on); }

void FdLine::hang_up()
{
    if (!m_connected.exchange(false)) return;
    const std::uint64_t one = 1;
    if (m_wake_writer >= 0) (void)!::write(m_wake_writer, &one, sizeof one);
    // The call is over for the peer too, which matters when the telnet guard ends it.
    if (m_in_socket) shutdown(m_in, SHUT_RDWR);
}

} // namespace host
