#pragma once

#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pc/hardware/cpu.h"
#include "pc/hardware/io_bus.h"
#include "pc/hardware/line.h"
#include "pc/hardware/pic8259.h"
#include "pc/hardware/uart8250.h"

namespace pc {

// The PC's serial side: four UARTs at the standard addresses, the master 8259, and a device
// thread that plays the wire between each UART and the line plugged into its COM port and
// delivers interrupts through the vector table.
//
// A UART takes its line over at the program's first write to one of its registers; until then
// it leaves the line alone (a FOSSIL driver may be using it). On a line marked paced, bytes
// move at the rate the divisor sets and an RBR left unread is overrun. On any other line the
// transmitter's bytes leave as fast as the line takes them, and the caller's bytes come at the
// rate the divisor sets, never faster (a receiver read late takes at once what came meanwhile, up
// to a FIFO's worth), and wait on the wire while RBR is unread: nothing is overrun, and a program
// that keeps up with its line rate loses nothing, however fast the caller's side sends.
class SerialHardware {
public:
    static constexpr int port_count = 4;
    static constexpr std::array<std::uint16_t, port_count> uart_base{0x3F8, 0x2F8, 0x3E8, 0x2E8};
    static constexpr std::array<int, port_count> uart_irq{4, 3, 4, 3};

    // What the serial side is wired to in the machine.
    struct Wiring {
        IoBus& bus;
        Cpu& cpu;
        std::function<void()> wake_main_line; // a raised interrupt wants the main line's attention
        // Runs the handler in interrupt `vector`'s table entry; false when the entry is empty.
        std::function<bool(std::uint8_t vector)> run_vector;
        std::function<void()> enter_device_thread; // makes the device thread able to run handlers
        std::function<void()> leave_device_thread;
        // The program raised DTR on a port with nothing plugged in (called on its thread).
        std::function<void(int index)> dtr_without_line;
    };

    // Attaches the UARTs and the PIC to the bus.
    explicit SerialHardware(Wiring wiring);
    ~SerialHardware();
    SerialHardware(const SerialHardware&) = delete;
    SerialHardware& operator=(const SerialHardware&) = delete;

    // Plugs `line` into COM(index + 1) while no program has used that UART; false once one has.
    bool plug(int index, std::shared_ptr<Line> line, bool paced);
    void start();
    // Ends the device thread (a no-op once it has ended).
    void stop();

    // Lets every claimed transmitter finish the bytes in its holding and shift registers and hands
    // them to the line; false when that took longer than `limit` (a line that takes nothing).
    bool finish_transmission(std::chrono::milliseconds limit);

    // Bytes that have arrived in the receiver of COM(index + 1), overrun ones included.
    std::uint32_t bytes_received(int index);

    // The main line's share while it waits. It serves the unpaced lines it can poll itself, so a
    // caller's key, its interrupt and its echo stay on one thread: begin_main_wait moves what is
    // waiting between those UARTs and their lines and adds the lines to `fds`; it returns true
    // when an interrupt is raised already (the wait should not sleep). end_main_wait moves what
    // the wait woke for. From then on the device thread stays out of those lines unless the main
    // line is away from its waits for longer than a short grace. Gives the milliseconds the wait
    // may sleep at most, `milliseconds` or less (-1: no limit); when that limit is a caller's
    // byte falling due on an unpaced line, `due_in` says when exactly, for a wait that can sleep
    // less than a millisecond.
    int begin_main_wait(std::vector<pollfd>& fds, int milliseconds, std::optional<std::chrono::microseconds>& due_in);
    void end_main_wait();

private:
    using Clock = std::chrono::steady_clock;

    struct Port {
        Uart8250 uart;
        int irq = 0;
        std::shared_ptr<Line> line;
        bool paced = false;
        // Under m_lock.
        bool claimed = false;
        bool carrier = false;
        bool tx_timing = false; // the shift register's byte is on the wire until tx_due
        bool in_shift_out = false;
        int burst_left = 0; // bytes an unpaced receiver may still hand over in this interrupt
        Clock::time_point tx_due{};
        Clock::time_point rx_due{};           // a paced line's next byte may arrive from then on
        std::deque<std::uint8_t> wire_in;     // from the line, not yet in the receiver
        std::vector<std::uint8_t> wire_out;   // from the transmitter, not yet written to the line
        std::optional<bool> dtr, rts;         // to set on the line
        std::optional<std::uint32_t> speed;   // bits per second to set on the line
        std::optional<bool> dtr_out, rts_out; // as last given to the line
        // A pass holds the line's reading or writing half (a write may wait for the peer). The
        // other thread's waits leave that half alone meanwhile, and the holder wakes the thread
        // that found it busy once it lets go.
        bool in_busy = false, out_busy = false;
        bool busy_for_main = false, busy_for_device = false;
    };

    // One thread at a time moves a port's bytes to its line and from it, so order is kept
    // whichever thread serves the line.
    struct LineUse {
        std::mutex out; // wire_out and the modem lines to the line
        std::mutex in;  // carrier and input from the line into wire_in
    };

    void hook_up(int index);
    std::uint8_t read_uart(int index, std::uint16_t port);
    void write_uart(int index, std::uint16_t port, std::uint8_t value);
    void update_irq_line(int irq);
    void schedule_transmit(Port& p);
    void advance(Port& p, Clock::time_point now);
    void run();
    // One pass over the lines from the calling thread: moves bytes between each UART that
    // `serves` picks and its line (a half another thread is serving is left to it), looking at
    // carrier unless told not to. Under the lock, `advanced` runs once the UARTs have been
    // advanced to now and `after` at the end. True when bytes moved.
    template <class Serves, class Advanced, class After>
    bool serve_lines(bool on_main_line, bool look_at_carrier, Serves&& serves, Advanced&& advanced, After&& after);
    // An unpaced transmitter hands its shift register to the wire at once, up to the backlog.
    void shift_unpaced(Port& p);
    // The main line serves the port's line while it is in charge.
    bool main_serves(const Port& p) const;
    // Like kick(), for a UART's own events: not while the main line is in charge of every
    // claimed line, since it serves them at its next wait.
    void nudge();
    // Adds to `fds` what a wait watches for the port's line while its wire holds no input: the
    // line's descriptor, or its output side while the line holds input back; false when the line
    // has none to watch (no carrier, or a line that cannot be polled). Under m_lock.
    bool watch_line(const Port& p, std::vector<pollfd>& fds) const;
    // Notes that a thread found a half of the port's line held by the other (under m_lock).
    static void note_busy(Port& p, bool on_main_line);
    // An unpaced wire has a byte for a receiver that is free to take it (under m_lock).
    bool receiver_free_for_unpaced_byte(const Port& p) const;
    // ... and the byte has come: the wire's line rate allows it by `now` (under m_lock).
    bool unpaced_byte_due(const Port& p, Clock::time_point now) const;
    // Moves the wire's next byte into the receiver, once unpaced_byte_due (under m_lock).
    void receive_unpaced(Port& p, Clock::time_point now);
    // When a wait for the wire's next bytes should end: a trigger level's worth has come.
    Clock::time_point unpaced_wake(const Port& p) const;
    // The device thread has lines to serve itself: the main line is not in charge, or some
    // claimed line is one the main line does not serve (under m_lock).
    bool device_has_own_lines() const;
    // Takes the lines back from a main line that has been away from its waits past the grace.
    void take_over_if_due(Clock::time_point now);
    void deliver_interrupt();
    void serve_interrupt(); // acknowledges the raised IRQ and runs its handler, on whichever thread
    bool interrupt_raised();
    void wait_for_work();
    // Wakes the thread if it waits (under m_lock); wake() wakes it in any case.
    void kick();
    void wake();

    Wiring m_wiring;
    std::mutex m_lock;
    std::array<Port, port_count> m_ports;
    std::array<LineUse, port_count> m_line_use;
    // Each thread's buffers for what it moves to and from the lines.
    struct LineScratch {
        std::array<std::vector<std::uint8_t>, port_count> in, out;
    };
    LineScratch m_main_scratch, m_device_scratch;
    // Under m_lock. The main line is in its wait; it is in charge of the lines it serves from
    // its first wait until the device thread takes them back, m_main_left plus the grace after
    // it left its last wait (m_takeover_fd rings then).
    bool m_main_waiting = false;
    bool m_main_in_charge = false;
    Clock::time_point m_main_left{};
    int m_takeover_fd = -1;
    Pic8259 m_pic;
    bool m_sleeping = false;          // under m_lock: the thread waits on m_wake_fd
    std::uint64_t m_acknowledged = 0; // interrupt acknowledges, under m_lock
    std::uint64_t m_passes = 0;       // device thread passes completed, under m_lock
    std::condition_variable m_pass_done;
    // The device thread's: m_acknowledged when it last raised an interrupt, and when.
    std::uint64_t m_raised_acknowledged = ~std::uint64_t{0};
    Clock::time_point m_raised_at{};
    int m_wake_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace pc
