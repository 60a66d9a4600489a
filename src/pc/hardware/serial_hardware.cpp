#include "pc/hardware/serial_hardware.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "pc/hardware/line.h"

namespace pc {

namespace {

// Bytes an unpaced wire holds for the line before the UART has to wait for the device thread.
constexpr std::size_t unpaced_backlog = 4096;
// A claimed line that cannot be polled is looked at this often for input and carrier.
constexpr auto unpollable_line_period = std::chrono::milliseconds(1);
// Carrier is looked at this often on claimed lines whose descriptor does not show a hang-up (a
// modem's carrier detect) while nothing else happens.
constexpr auto carrier_period = std::chrono::milliseconds(500);
// Bytes an unpaced receiver hands over back to back within one interrupt, as a 16750's FIFO
// holds: a handler takes a burst at once, and a program whose ring is full is not flooded. An
// unpaced wire carries bytes at the line rate; a receiver read late takes at once what came
// meanwhile, up to this many.
constexpr int unpaced_burst = 64;
// A wait for an unpaced line's next bytes lasts until this many have come on the wire (fewer
// when fewer are waiting), as a FIFO's trigger level: a paste costs a wake-up per burst, not per byte.
constexpr std::size_t unpaced_trigger = 16;
// What one pass takes from a line at most: a whole burst from the kernel.
constexpr std::size_t line_read_size = 4096;
// What the main line writes to an unpaced line itself as it waits, at most: the bytes a handler
// sent since (an echo, a prompt), to a descriptor that has room for them.
constexpr std::size_t main_line_write_limit = 512;
// A key the main line reads in its wait is handed to the receiver there when the wire carries
// it within this long (at the line rate after the key before: a character time at 4800 bit/s and
// up), a sleep of the main line that costs less than a hand-off; a later one is left to the
// device thread, and the main line's wait goes on.
constexpr auto main_line_byte_wait = std::chrono::milliseconds(2);
// A raised interrupt the main line has not taken by then (it runs on without HLT or a wait) runs
// on the device thread. Paced lines get no grace: their bytes keep the line's cadence.

// A paced wire keeps its cadence through a device thread that wakes this late for a byte (the
// byte left on time all the same); later than that, as after a stopped process, the wire starts
// afresh rather than sending what it owes in a burst.
constexpr auto cadence_slip = std::chrono::milliseconds(2);

// The next byte's time on a paced wire whose last byte was due at `due`.
std::chrono::steady_clock::time_point next_byte_due(std::chrono::steady_clock::time_point due,
                                                    std::chrono::steady_clock::time_point now,
                                                    std::chrono::steady_clock::duration byte_time)
{
    const bool on_time = now - due < std::max<std::chrono::steady_clock::duration>(byte_time, cadence_slip);
    return (on_time ? due : now) + byte_time;
}

// Sleeps until `at` on the steady clock (the monotonic one).
void sleep_until(std::chrono::steady_clock::time_point at)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const timespec until{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
}

ModemInputs modem_inputs(bool carrier) { return {.cts = true, .dsr = true, .ri = false, .dcd = carrier}; }

} // namespace

SerialHardware::SerialHardware(Wiring wiring) : m_wiring(std::move(wiring))
{
    m_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_grace_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    for (int i = 0; i < port_count; ++i) hook_up(i);
    m_wiring.bus.attach(
        Pic8259::command_port, 2,
        [this](std::uint16_t port) {
            std::lock_guard<std::mutex> lock(m_lock);
            return m_pic.read(port);
        },
        [this](std::uint16_t port, std::uint8_t value) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_pic.write(port, value);
            // The handler has ended its interrupt: reads of RBR from here on (a driver clearing its
            // UART) take no burst from the wire.
            if (port == Pic8259::command_port)
                for (Port& p : m_ports) p.burst_left = 0;
            owe_main_line_work();
        });
}

SerialHardware::~SerialHardware()
{
    stop();
    if (m_wake_fd >= 0) ::close(m_wake_fd);
    if (m_grace_fd >= 0) ::close(m_grace_fd);
}

void SerialHardware::hook_up(int index)
{
    Port& p = m_ports[static_cast<std::size_t>(index)];
    p.irq = uart_irq[static_cast<std::size_t>(index)];
    Uart8250::Hooks hooks;
    hooks.irq = [this, &p](bool) { update_irq_line(p.irq); };
    hooks.transmit_loaded = [this, &p] { schedule_transmit(p); };
    hooks.receiver_read = [this, &p] {
        if (!p.wire_in.empty()) kick();
    };
    hooks.modem_control = [this, &p](bool dtr, bool rts) {
        // Told once the register write is over and the lock let go: the note calls into the machine.
        if (dtr && !p.line) p.dtr_without_line = true;
        if (p.dtr_out != dtr) p.dtr = p.dtr_out = dtr;
        if (p.rts_out != rts) p.rts = p.rts_out = rts;
        kick();
    };
    hooks.speed = [this, &p](std::uint32_t bits_per_second) {
        p.speed = bits_per_second;
        kick();
    };
    p.uart.set_hooks(std::move(hooks));
    const std::uint16_t base = uart_base[static_cast<std::size_t>(index)];
    m_wiring.bus.attach(
        base, UartReg::count, [this, index](std::uint16_t port) { return read_uart(index, port); },
        [this, index](std::uint16_t port, std::uint8_t value) { write_uart(index, port, value); });
}

bool SerialHardware::plug(int index, std::shared_ptr<Line> line, bool paced)
{
    // The modem's lines as they are when the line is plugged in, with no change to report; looked
    // at before the lock is taken, as the line takes its own locks and reads.
    const bool carrier = line && line->carrier();
    const bool pollable = line && line->poll_fd() >= 0;
    const bool carrier_on_fd = line && line->carrier_shows_on_poll_fd();
    const int out_fd = line ? line->output_fd() : -1;
    std::lock_guard<std::mutex> lock(m_lock);
    Port& p = m_ports[static_cast<std::size_t>(index)];
    // The device thread uses a claimed port's line outside the lock: only an unclaimed one may change.
    if (p.claimed) return false;
    p.line = std::move(line);
    p.paced = paced;
    p.carrier = carrier;
    p.line_ready = true;
    p.pollable = pollable;
    p.carrier_on_fd = carrier_on_fd;
    p.out_fd = out_fd;
    p.uart.set_modem_inputs(modem_inputs(p.carrier));
    p.uart.read(UartReg::modem_status);
    kick();
    return true;
}

std::uint8_t SerialHardware::read_uart(int index, std::uint16_t port)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const std::uint16_t base = uart_base[static_cast<std::size_t>(index)];
    Port& p = m_ports[static_cast<std::size_t>(index)];
    const std::uint8_t value = p.uart.read(static_cast<std::uint8_t>(port - base));
    // An unpaced wire hands the next byte over the moment the receiver is free, so a handler
    // takes a whole burst in one interrupt without waiting for the device thread.
    if (p.claimed && p.burst_left > 0 && !p.wire_in.empty()) {
        const Clock::time_point now = Clock::now();
        if (unpaced_byte_due(p, now)) {
            --p.burst_left;
            receive_unpaced(p, now);
        }
    }
    return value;
}

void SerialHardware::write_uart(int index, std::uint16_t port, std::uint8_t value)
{
    // The program's code at the registers drives the port from its first write on, unless another
    // driver has it: then the write reaches nothing, and the program is told (on its own thread: a
    // handler on the device thread has its write dropped, and the main line's next one is refused).
    const bool on_device_thread = std::this_thread::get_id() == m_thread.get_id();
    if (!m_wiring.board.claim(index, PortDriver::uart)) {
        if (!on_device_thread && m_wiring.claim_refused) m_wiring.claim_refused(index);
        return;
    }
    bool note_dtr = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        Port& p = m_ports[static_cast<std::size_t>(index)];
        if (!p.claimed) {
            // From now on the line runs at this UART's rate, whether or not the program changes it.
            p.claimed = true;
            p.speed = p.uart.bits_per_second();
            if (p.paced) m_paced_claimed = true;
            kick();
        }
        const std::uint16_t base = uart_base[static_cast<std::size_t>(index)];
        p.uart.write(static_cast<std::uint8_t>(port - base), value);
        shift_unpaced(p);
        // A handler this thread runs sends its bytes itself.
        if (on_device_thread && !p.wire_out.empty()) p.out_handed = true;
        owe_main_line_work();
        note_dtr = std::exchange(p.dtr_without_line, false);
    }
    if (note_dtr && m_wiring.dtr_without_line) m_wiring.dtr_without_line(index);
}

void SerialHardware::shift_unpaced(Port& p)
{
    // An unpaced wire takes each byte the moment it reaches the shift register, so a handler can
    // send a whole ring in one interrupt; the backlog bound keeps a slow caller from growing memory.
    while (!p.paced && p.tx_timing && p.wire_out.size() < unpaced_backlog) {
        p.tx_timing = false;
        p.in_shift_out = true;
        const std::optional<std::uint8_t> byte = p.uart.shift_out();
        p.in_shift_out = false;
        if (byte) p.wire_out.push_back(*byte);
    }
}

bool SerialHardware::finish_transmission(std::chrono::milliseconds limit)
{
    const Clock::time_point deadline = Clock::now() + limit;
    std::unique_lock<std::mutex> lock(m_lock);
    const auto busy = [this] {
        for (const Port& p : m_ports)
            if (p.line && p.claimed && (p.uart.transmitting() || !p.wire_out.empty())) return true;
        return false;
    };
    while (busy()) {
        for (Port& p : m_ports)
            if (!p.wire_out.empty()) p.out_handed = true;
        kick();
        if (!m_thread.joinable() || m_pass_done.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
    // The pass under way may still be writing what it took from the wire; one more completes it.
    const std::uint64_t passes = m_passes;
    kick();
    return m_pass_done.wait_until(lock, deadline, [&] { return m_passes > passes || !m_thread.joinable(); });
}

std::uint32_t SerialHardware::bytes_received(int index)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_ports[static_cast<std::size_t>(index)].uart.bytes_received();
}

bool SerialHardware::read_by_main_line(int index)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_ports[static_cast<std::size_t>(index)].main_reads;
}

void SerialHardware::update_irq_line(int irq)
{
    // UARTs that share an IRQ are wired together onto its line.
    bool level = false;
    for (const Port& p : m_ports)
        if (p.irq == irq && p.uart.irq_output()) level = true;
    m_pic.set_line(irq, level);
    owe_main_line_work();
}

void SerialHardware::schedule_transmit(Port& p)
{
    const Clock::time_point now = Clock::now();
    p.tx_timing = true;
    if (!p.paced) {
        // Shifted out onto the wire as the register write ends (shift_unpaced), where the main
        // line or the device thread takes it to the line.
        p.tx_due = now;
        return;
    }
    // Back to back after the byte before keeps the wire's cadence; a byte written to an idle
    // transmitter starts now.
    p.tx_due = p.in_shift_out ? next_byte_due(p.tx_due, now, p.uart.byte_time()) : now + p.uart.byte_time();
    kick();
}

void SerialHardware::advance(Port& p, Clock::time_point now)
{
    if (p.tx_timing && now >= p.tx_due) {
        p.tx_timing = false;
        p.in_shift_out = true;
        const std::optional<std::uint8_t> byte = p.uart.shift_out();
        p.in_shift_out = false;
        if (byte) p.wire_out.push_back(*byte);
    }
    // In loopback the receiver hears only its own transmitter: the line's bytes wait on the wire.
    if (p.wire_in.empty() || p.uart.loopback()) return;
    if (!p.paced) {
        if (unpaced_byte_due(p, now)) receive_unpaced(p, now);
        return;
    }
    // A byte waits on the wire while RBR is unread, as at a far end that holds it for a host
    // that is late: a busy machine slows the caller down, it never loses a byte.
    if (now < p.rx_due || p.uart.data_ready()) return;
    p.rx_due = next_byte_due(p.rx_due, now, p.uart.byte_time());
    const std::uint8_t byte = p.wire_in.front();
    p.wire_in.pop_front();
    p.uart.receive(byte);
    wire_byte_taken(p);
}

bool SerialHardware::main_line_owes_work() const
{
    if (m_pic.deliverable()) return true;
    for (const Port& p : m_ports)
        if (p.claimed && !p.paced && (!p.wire_out.empty() || (p.main_reads && !m_main_sleeping))) return true;
    return false;
}

void SerialHardware::owe_main_line_work()
{
    if (!main_line_owes_work()) return;
    // A paced wire keeps its cadence on the device thread, which takes its interrupts at once.
    if (m_paced_claimed) {
        kick();
        return;
    }
    if (m_grace_armed) return;
    m_grace_armed = true;
    itimerspec grace{};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(m_grace).count();
    grace.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    grace.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ::timerfd_settime(m_grace_fd, 0, &grace, nullptr);
}

void SerialHardware::set_main_line_grace(std::chrono::microseconds grace)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_grace = grace;
    // A timer running for the old grace starts again for the new one.
    if (m_grace_armed) {
        m_grace_armed = false;
        owe_main_line_work();
    }
}

void SerialHardware::main_line_waits()
{
    // A handler this thread runs writes through its own passes.
    if (std::this_thread::get_id() == m_thread.get_id()) return;
    std::unique_lock<std::mutex> lock(m_lock);
    for (std::size_t i = 0; i < port_count; ++i) {
        Port& p = m_ports[i];
        // The device thread may be writing to the line: the bytes wait for it, in their order.
        const auto mine = [&p] { return p.line && p.claimed && !p.paced && !p.out_busy && !p.wire_out.empty(); };
        if (!mine()) continue;
        // The main line writes only what the line takes at once: a few bytes, such as an echo,
        // to a descriptor with room. Anything else is the device thread's, which may wait.
        const int fd = p.out_fd;
        bool room = fd >= 0 && p.wire_out.size() <= main_line_write_limit;
        if (room) {
            lock.unlock();
            pollfd out{fd, POLLOUT, 0};
            room = ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0;
            lock.lock();
        }
        if (!room || !mine() || p.wire_out.size() > main_line_write_limit) {
            if (mine()) hand_output_over(p);
            continue;
        }
        m_main_out.clear();
        m_main_out.swap(p.wire_out);
        shift_unpaced(p);
        p.out_busy = true;
        lock.unlock();
        // A claimed port's line is never replaced.
        p.line->write(m_main_out.data(), m_main_out.size());
        lock.lock();
        p.out_busy = false;
        if (!p.wire_out.empty()) hand_output_over(p);
    }
    m_grace_over = false;
    stop_grace_when_done();
}

void SerialHardware::stop_grace_when_done()
{
    // Nothing left for the device thread to step in for: the grace need not end.
    if (m_grace_armed && !main_line_owes_work()) {
        m_grace_armed = false;
        const itimerspec off{};
        ::timerfd_settime(m_grace_fd, 0, &off, nullptr);
        return;
    }
    // Owed still (a read side held outside the main line's sleep): a grace that ended has started again.
    owe_main_line_work();
}

bool SerialHardware::main_line_may_read(const Port& p) const
{
    // A wire that holds input has its bytes timed by the device thread, and a paced wire keeps its
    // cadence there; a line whose hang-up does not show on its descriptor is looked at on a timer.
    // A line the device thread is to look at may hold bytes it took from the kernel already,
    // which no descriptor shows: the device thread reads them first.
    return p.line && p.claimed && !p.paced && !m_paced_claimed && p.pollable && p.carrier_on_fd && p.carrier &&
           p.wire_in.empty() && !p.in_busy && !p.line_ready && !m_stop;
}

void SerialHardware::take_read_side_back(Port& p)
{
    p.main_reads = false;
    // The descriptor may have shown something the main line did not read.
    p.line_ready = true;
    kick();
}

void SerialHardware::main_line_sleeps(std::vector<pollfd>& fds, int milliseconds)
{
    m_main_watched.fill(-1);
    if (!m_thread.joinable() || std::this_thread::get_id() == m_thread.get_id()) return;
    std::array<Line*, port_count> lines{};
    bool any = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (std::size_t i = 0; i < port_count; ++i) {
            Port& p = m_ports[i];
            if (main_line_may_read(p)) lines[i] = p.line.get();
            else if (p.main_reads) take_read_side_back(p);
            any = any || lines[i];
        }
        if (!any) {
            m_main_sleeping = true;
            stop_grace_when_done();
            return;
        }
    }
    // The lines are asked with the lock let go: they take their own. A claimed port's line is
    // never replaced.
    std::array<int, port_count> fd{-1, -1, -1, -1};
    for (std::size_t i = 0; i < port_count; ++i)
        if (lines[i] && !lines[i]->input_held()) fd[i] = lines[i]->poll_fd();
    if (!m_main_slack_set) {
        // A key's time on the wire is a fraction of a millisecond: the kernel's default slack of
        // 50 us on the end of the main line's sleep for it would be most of a character time.
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        m_main_slack_set = true;
    }
    std::unique_lock<std::mutex> lock(m_lock);
    // The wire carries no next key before the one before has had its time: a wait that starts
    // within that time looks at the lines once it is over, so that a caller who answers the echo
    // at once has the key taken in one wake-up, not one for its coming and one for its time.
    Clock::time_point settle{};
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < port_count; ++i) {
        Port& p = m_ports[i];
        if (!lines[i]) continue;
        if (fd[i] < 0 || !main_line_may_read(p)) {
            if (p.main_reads) take_read_side_back(p);
            continue;
        }
        // The device thread may sleep on the descriptor still: it wakes once, finds the line the
        // main line's, and sleeps without it.
        p.main_reads = true;
        m_main_watched[i] = static_cast<int>(fds.size());
        fds.push_back({fd[i], POLLIN, 0});
        if (p.rx_due > now && p.rx_due - now <= main_line_byte_wait && !p.uart.data_ready() && !p.uart.loopback())
            settle = std::max(settle, p.rx_due);
    }
    m_main_sleeping = true;
    stop_grace_when_done();
    lock.unlock();
    if (milliseconds != 0 && settle != Clock::time_point{}) sleep_until(settle);
}

void SerialHardware::main_line_woke(const std::vector<pollfd>& fds, bool polled)
{
    if (!m_thread.joinable() || std::this_thread::get_id() == m_thread.get_id()) return;
    std::array<bool, port_count> reading{};
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (std::size_t i = 0; i < port_count; ++i) {
            Port& p = m_ports[i];
            const int at = m_main_watched[i];
            // A sleep that was not a poll (a signal ended it) may have missed what came.
            if (at < 0 || !p.main_reads || p.in_busy || (polled && fds[static_cast<std::size_t>(at)].revents == 0))
                continue;
            p.in_busy = true;
            reading[i] = true;
        }
    }
    m_main_watched.fill(-1);
    for (std::size_t i = 0; i < port_count; ++i) {
        if (!reading[i]) continue;
        // As a pass of the device thread reads it: carrier first, as looking at it may take bytes
        // from the kernel, which this read then gets.
        Line& line = *m_ports[i].line;
        const bool carrier = line.carrier();
        m_main_in.resize(line_read_size);
        const std::size_t got = line.read(m_main_in.data(), m_main_in.size());
        std::unique_lock<std::mutex> lock(m_lock);
        Port& p = m_ports[i];
        p.in_busy = false;
        p.wire_in.insert(p.wire_in.end(), m_main_in.data(), m_main_in.data() + got);
        if (carrier != p.carrier) {
            p.carrier = carrier;
            p.uart.set_modem_inputs(modem_inputs(carrier));
        }
        Clock::time_point now = Clock::now();
        if (unpaced_byte_due(p, now)) receive_unpaced(p, now);
        // A key that comes sooner after the one before than the line rate allows is waited for
        // here while it is near: a sleep of this thread costs no hand-off.
        if (p.main_reads && p.wire_in.size() == 1 && receiver_free_for_unpaced_byte(p) &&
            p.rx_due - now <= main_line_byte_wait) {
            const Clock::time_point due = p.rx_due;
            lock.unlock();
            sleep_until(due);
            lock.lock();
            now = Clock::now();
            if (unpaced_byte_due(p, now)) receive_unpaced(p, now);
        }
        // More than a key (a paste), a key the receiver cannot take yet, a full read that may
        // leave more in the line, a lost carrier: the device thread reads on and times the wire.
        if (p.main_reads && (!p.wire_in.empty() || got == line_read_size || !p.carrier)) take_read_side_back(p);
        else if (!p.main_reads && !p.wire_in.empty()) kick();
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_main_sleeping = false;
    // A read side held outside the sleep: the grace starts, after which the device thread takes it.
    owe_main_line_work();
}

void SerialHardware::hand_output_over(Port& p)
{
    p.out_handed = true;
    kick();
}

void SerialHardware::kick()
{
    if (!m_sleeping) return;
    m_sleeping = false;
    const std::uint64_t one = 1;
    (void)!::write(m_wake_fd, &one, sizeof one);
}

void SerialHardware::watch_line(Line& line, std::vector<pollfd>& fds)
{
    // A line that reads nothing until its peer takes its answers is waited on for room.
    if (line.input_held()) fds.push_back({line.output_fd(), POLLOUT, 0});
    else fds.push_back({line.poll_fd(), POLLIN, 0});
}

bool SerialHardware::receiver_free_for_unpaced_byte(const Port& p) const
{
    return !p.wire_in.empty() && !p.paced && !p.uart.data_ready() && !p.uart.loopback();
}

bool SerialHardware::unpaced_byte_due(const Port& p, Clock::time_point now) const
{
    return receiver_free_for_unpaced_byte(p) && now >= p.rx_due;
}

void SerialHardware::receive_unpaced(Port& p, Clock::time_point now)
{
    const Clock::duration byte_time = p.uart.byte_time();
    // The wire has kept its rate while the receiver was not read, but a FIFO holds no more.
    p.rx_due = std::max(p.rx_due, now - unpaced_burst * byte_time) + byte_time;
    p.uart.receive(p.wire_in.front());
    p.wire_in.pop_front();
    wire_byte_taken(p);
}

void SerialHardware::wire_byte_taken(Port& p)
{
    // The line may hold more than its descriptor shows: the device thread reads it now that the
    // wire has room, whichever thread took the wire's last byte.
    if (p.wire_in.empty() && p.line_ready) kick();
}

SerialHardware::Clock::time_point SerialHardware::unpaced_wake(const Port& p) const
{
    const std::size_t waiting = std::clamp<std::size_t>(p.wire_in.size(), 1, unpaced_trigger);
    return p.rx_due + static_cast<int>(waiting - 1) * p.uart.byte_time();
}

void SerialHardware::start()
{
    if (m_thread.joinable()) return;
    m_stop = false;
    m_wiring.cpu.set_interrupt_source([this] { return interrupt_raised(); }, [this] { serve_interrupt(); });
    m_thread = std::thread([this] { run(); });
}

void SerialHardware::stop()
{
    if (!m_thread.joinable()) return;
    m_stop = true;
    m_wiring.cpu.clear_interrupt_source();
    const std::uint64_t one = 1;
    (void)!::write(m_wake_fd, &one, sizeof one);
    m_wiring.cpu.wake_waiters();
    m_thread.join();
}

void SerialHardware::run()
{
    // A paced wire's byte times are tens of microseconds: the kernel's default slack of 50 us on
    // a sleep's end would cost a fast line its cadence.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    if (m_wiring.enter_device_thread) m_wiring.enter_device_thread();
    while (!m_stop) {
        const Pass pass = serve_lines();
        m_pass_done.notify_all();
        if (pass.deliver) {
            // The main line takes it at its next HLT or wait; once the grace is over, this thread
            // runs it.
            if (pass.paced || pass.grace_over) {
                deliver_interrupt();
                m_wiring.wake_main_line();
                continue;
            }
        }
        // Returns at once when more is due.
        wait_for_work();
    }
    if (m_wiring.leave_device_thread) m_wiring.leave_device_thread();
}

SerialHardware::Pass SerialHardware::serve_lines()
{
    Pass pass;
    // What this pass does on each line, decided under the lock and done outside it.
    struct Work {
        bool active = false;
        bool look = false; // the line's descriptor has shown something since it was last read
        bool want_input = false;
        bool reading = false; // this pass reads the line (in_busy)
        bool had_carrier = false;
        bool carrier = false;
        std::size_t got = 0;
        std::optional<bool> dtr, rts;
        std::optional<std::uint32_t> speed;
    };
    std::array<Work, port_count> work;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < port_count; ++i) {
            Port& p = m_ports[i];
            Work& w = work[i];
            w.active = p.line && p.claimed;
            if (!w.active) continue;
            if (p.paced) pass.paced = true;
            advance(p, now);
            shift_unpaced(p);
            m_out_scratch[i].clear();
            // Unpaced bytes are the main line's to write as it waits, unless it handed them over
            // or let the grace go by. It may be writing to the line: they wait for the next pass.
            if (!p.out_busy && (p.paced || p.out_handed || m_grace_over)) {
                m_out_scratch[i].swap(p.wire_out);
                shift_unpaced(p);
                p.out_busy = !m_out_scratch[i].empty();
                p.out_handed = false;
            }
            // A line whose descriptor showed nothing has nothing to read and no hang-up to tell;
            // a line that cannot show one (its modem's carrier, no descriptor) is looked at anyway.
            // A line the main line reads, or is reading, is left alone.
            if (p.main_reads || p.in_busy) w.look = false;
            else w.look = std::exchange(p.line_ready, false) || !p.carrier_on_fd || !p.pollable;
            w.dtr = std::exchange(p.dtr, std::nullopt);
            w.rts = std::exchange(p.rts, std::nullopt);
            w.speed = std::exchange(p.speed, std::nullopt);
            w.want_input = p.wire_in.empty();
            w.had_carrier = p.carrier;
            w.reading = w.look && w.want_input;
            if (w.reading) p.in_busy = true;
        }
    }
    bool carrier_changed = false;
    for (std::size_t i = 0; i < port_count; ++i) {
        Work& w = work[i];
        if (!w.active) continue;
        // A claimed port's line is never replaced.
        Line& line = *m_ports[i].line;
        if (w.dtr) line.set_dtr(*w.dtr);
        if (w.rts) line.set_rts(*w.rts);
        if (w.speed) line.set_speed(*w.speed);
        if (!m_out_scratch[i].empty()) {
            line.write(m_out_scratch[i].data(), m_out_scratch[i].size());
        }
        if (!w.look) {
            w.carrier = w.had_carrier;
            continue;
        }
        // Carrier first: looking at it may take bytes from the kernel, which this read then gets.
        w.carrier = line.carrier();
        std::vector<std::uint8_t>& buffer = m_in_scratch[i];
        buffer.resize(line_read_size);
        w.got = w.want_input ? line.read(buffer.data(), buffer.size()) : 0;
        if (w.carrier != w.had_carrier) carrier_changed = true;
    }
    bool raised_anew = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < port_count; ++i) {
            const Work& w = work[i];
            Port& p = m_ports[i];
            if (w.active && !m_out_scratch[i].empty()) p.out_busy = false;
            if (w.reading) p.in_busy = false;
            // A line that gave a full read may hold more: it is read again without a poll.
            // So may a line looked at but not read while the wire was full: looking at its carrier
            // may have taken bytes from the kernel that no descriptor shows now.
            if (w.active && (w.got == line_read_size || (w.look && !w.want_input))) p.line_ready = true;
            if (!w.active || (w.got == 0 && w.carrier == w.had_carrier)) continue;
            p.wire_in.insert(p.wire_in.end(), m_in_scratch[i].data(), m_in_scratch[i].data() + w.got);
            p.carrier = w.carrier;
            p.uart.set_modem_inputs(modem_inputs(w.carrier));
            // An unpaced receiver takes the first new byte now; a paced one keeps its cadence,
            // and its byte before is handled before the next pass brings another.
            if (!p.paced) advance(p, now);
        }
        ++m_passes;
        // What the receivers hold now is what this pass hands to a handler: a paced byte that
        // arrives meanwhile waits for the next pass.
        pass.deliver = m_pic.deliverable().has_value();
        if (pass.deliver && m_acknowledged != m_raised_acknowledged) {
            m_raised_acknowledged = m_acknowledged;
            raised_anew = true;
        }
        // The main line has the grace to take the interrupt and the bytes on the wire; after it
        // this thread steps in.
        owe_main_line_work();
        pass.grace_over = m_grace_over;
    }
    // The main line takes a new interrupt at its next wait, and a carrier watch polling the modem
    // status looks at once.
    if (raised_anew || carrier_changed) m_wiring.wake_main_line();
    return pass;
}

bool SerialHardware::interrupt_raised()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pic.deliverable().has_value();
}

void SerialHardware::deliver_interrupt()
{
    m_wiring.cpu.interrupt([this] { serve_interrupt(); }, [this] { return m_stop.load(); });
}

void SerialHardware::serve_interrupt()
{
    std::optional<int> irq;
    std::uint8_t vector = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        irq = m_pic.acknowledge();
        if (irq) vector = m_pic.vector(*irq);
        ++m_acknowledged;
        for (Port& p : m_ports) p.burst_left = unpaced_burst;
        // Taken: the grace is over only for what is raised from here on.
        m_grace_over = false;
    }
    if (!irq) return;
    if (m_wiring.run_vector(vector)) return;
    // What the BIOS's handler for an unexpected interrupt does: mask the IRQ and end it.
    std::lock_guard<std::mutex> lock(m_lock);
    m_pic.write(Pic8259::data_port, static_cast<std::uint8_t>(m_pic.mask() | 1u << *irq));
    m_pic.end_of_interrupt();
}

void SerialHardware::wait_for_work()
{
    std::vector<pollfd>& fds = m_fds;
    fds.assign({{m_wake_fd, POLLIN, 0}, {m_grace_fd, POLLIN, 0}});
    std::array<int, port_count> watched{-1, -1, -1, -1}; // each port's entry in fds
    std::array<bool, port_count> watch{};
    Clock::duration timeout = Clock::duration::max();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stop) return;
        const Clock::time_point now = Clock::now();
        bool due_now = false;
        // Raised anew since the last pass: the pass tells the main line. One the main line has
        // not taken within the grace waits for the timer, which hands it to this thread.
        if (m_pic.deliverable() && (m_acknowledged != m_raised_acknowledged || m_grace_over)) due_now = true;
        for (std::size_t i = 0; i < port_count; ++i) {
            Port& p = m_ports[i];
            if (!p.line || !p.claimed) continue;
            if (!p.carrier_on_fd) timeout = std::min<Clock::duration>(timeout, carrier_period);
            if (p.tx_timing) timeout = std::min(timeout, p.tx_due - now);
            // Unpaced bytes on the wire are the main line's to write at its wait, within the grace.
            if ((!p.wire_out.empty() && (p.paced || p.out_handed || m_grace_over) && !p.out_busy) || p.dtr || p.rts ||
                p.speed)
                due_now = true;
            // The main line reads the line and times its wire as it sleeps.
            if (p.main_reads || p.in_busy) continue;
            // A wire emptied since the pass, of a line that may hold more than its descriptor shows.
            if (p.wire_in.empty() && p.line_ready) due_now = true;
            if (!p.wire_in.empty()) {
                if (unpaced_byte_due(p, now)) due_now = true;
                else if (receiver_free_for_unpaced_byte(p)) timeout = std::min(timeout, unpaced_wake(p) - now);
                // A paced byte waiting for RBR to be read comes when the read kicks this thread.
                if (p.paced && !p.uart.data_ready()) timeout = std::min(timeout, p.rx_due - now);
                // Not watched: the line is read when the wire has room again.
                p.line_ready = true;
                continue;
            }
            // A line without carrier stays readable (end of file) and has nothing more to give.
            if (p.carrier && p.pollable) watch[i] = true;
            else if (p.carrier) timeout = std::min<Clock::duration>(timeout, unpollable_line_period);
        }
        if (due_now || timeout <= Clock::duration::zero()) return;
        m_sleeping = true;
    }
    // The lines are asked what to watch with the lock let go: they take their own. A claimed
    // port's line is never replaced.
    for (std::size_t i = 0; i < port_count; ++i) {
        if (!watch[i]) continue;
        watch_line(*m_ports[i].line, fds);
        watched[i] = static_cast<int>(fds.size() - 1);
    }
    timespec ts{};
    timespec* wait = nullptr;
    if (timeout != Clock::duration::max()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        wait = &ts;
    }
    const int ready = ::ppoll(fds.data(), fds.size(), wait, nullptr);
    note_descriptor_sleep(fds.data(), fds.size(), ready >= 0);
    std::uint64_t count = 0;
    // Only what rang is read: a wake-up costs no empty read.
    if (ready > 0 && (fds[0].revents & POLLIN)) (void)!::read(m_wake_fd, &count, sizeof count);
    const bool grace_ended = ready > 0 && (fds[1].revents & POLLIN) && ::read(m_grace_fd, &count, sizeof count) > 0;
    std::lock_guard<std::mutex> lock(m_lock);
    m_sleeping = false;
    if (grace_ended) {
        m_grace_armed = false;
        m_grace_over = true;
        // The main line runs on without a wait: the lines it held are read here again.
        if (!m_main_sleeping)
            for (Port& p : m_ports)
                if (p.main_reads) {
                    p.main_reads = false;
                    p.line_ready = true;
                }
    }
    // A line the main line has taken meanwhile is its own to read: what showed, its sleep sees too.
    for (std::size_t i = 0; i < port_count; ++i)
        if (watched[i] >= 0 && !m_ports[i].main_reads &&
            (ready < 0 || fds[static_cast<std::size_t>(watched[i])].revents != 0))
            m_ports[i].line_ready = true;
}

} // namespace pc
