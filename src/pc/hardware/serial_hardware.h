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
#include "pc/hardware/port_board.h"
#include "pc/hardware/uart8250.h"

namespace pc {

// The PC's serial side: four UARTs at the standard addresses, the master 8259, and a device
// thread that plays the wire between each UART and the line plugged into its COM port and
// delivers interrupts through the vector table.
//
// Who does what: the program's thread (the main line) reads and writes the UARTs' and the 8259's
// registers, takes raised interrupts at its waits and, as it waits (main_line_waits), writes
// the few bytes its handlers put on an unpaced wire to a line whose descriptor has room. While
// it sleeps in its wait it also holds the read side of an unpaced line whose descriptor shows a
// hang-up and whose wire holds no input (main_line_sleeps, main_line_woke): its sleep watches
// the descriptor, and a key that comes wakes the main line alone, which reads it, hands it to
// the receiver at the wire's rate and takes the interrupt: an echo costs no hand-off at all.
// It keeps that read side from one wait to the next; the device thread takes it back when the
// main line's grace ends before its next wait, when the wire holds more than the main line
// hands over in its wait (a paste), and on a paced line, and the main line takes it again only
// once the device thread has read what the line may hold unseen by its descriptor (line_ready,
// as after a full read). Otherwise the device thread reads a
// claimed UART's line and looks at its carrier, and writes everything else (a paced
// line's bytes, more than a few, a line without room, bytes the main line leaves past its
// grace). A wire's bytes go to the line from one thread at a time (out_busy), in their order,
// and a line is read by one thread at a time (in_busy), its bytes put on the wire in their order.
// The main line's grace is a timer started when it is owed work (an interrupt raised, bytes on
// an unpaced wire, a read side held outside its wait) and stopped at its wait once it has done
// it; when it ends, the device thread steps in, so interrupts are delivered and lines read
// however long the main line runs without a wait.
//
// A UART takes its line over at the program's first write to one of its registers; until then
// it leaves the line alone (a FOSSIL driver may be using it). On a line marked paced, bytes
// move both ways at the rate the divisor sets, and the caller's next byte waits on the wire
// while RBR is unread. On any other line the
// transmitter's bytes leave as fast as the line takes them, and the caller's bytes come at the
// rate the divisor sets, never faster (a receiver read late takes at once what came meanwhile, up
// to a FIFO's worth), and wait on the wire while RBR is unread: nothing is overrun, and a program
// that keeps up with its line rate loses nothing, however fast the caller's side sends.
//
// A UART drives its port only if the port board gives it the port (the FOSSIL driver may hold it).
//
// Locks, outermost first: the CPU's interrupt-source lock (held by the main line while it takes
// an interrupt and runs its handler), then this class's m_lock (every register access and the
// wire's state). Nothing that takes another lock, reads or writes a line, or calls out of this
// class runs under m_lock: the lines (their carrier included), the CPU, the main line's wake-up
// and the machine's hooks are called only with it let go, so a line's own locks and the CPU's
// handler lock never nest inside it. Under it run only this class's own state, the UARTs and the
// 8259 (whose hooks stay inside this class), the port board (lock-free) and a write to the
// device thread's own eventfd, which never waits.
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
        // The program raised DTR on a port with nothing plugged in (called on the main line, with
        // no lock held).
        std::function<void(int index)> dtr_without_line;
        // Which driver each port has: a UART drives its port from the program's first write to it.
        PortBoard& board;
        // The program wrote to the UART of a port another driver holds; the write reached nothing.
        // Called on the main line with no lock held; may end the program.
        std::function<void(int index)> claim_refused;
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

    // The main line is about to wait (a machine wait hook): it writes what its handlers put on
    // unpaced wires to their lines itself, and stops the grace timer once it owes nothing.
    void main_line_waits();

    // The main line is about to sleep in its wait on `fds` for up to `milliseconds` (-1: no
    // limit), after main_line_waits: it takes the read side of the lines it can read itself and
    // adds their descriptors to `fds`. A wait that may sleep first lets the wire's byte before
    // have its time (a fraction of a millisecond).
    void main_line_sleeps(std::vector<pollfd>& fds, int milliseconds);
    // ... and has woken, `fds` as its sleep left them (`polled`: their revents are filled in): it
    // reads the lines it holds that showed something and hands a key to its receiver once the
    // wire has carried it; the raised interrupt is the main line's to take.
    void main_line_woke(const std::vector<pollfd>& fds, bool polled);

    // How long the main line has to take a raised interrupt or write its handlers' unpaced bytes
    // before the device thread does (paced lines get none). A millisecond unless changed.
    void set_main_line_grace(std::chrono::microseconds grace);

    // Lets every claimed transmitter finish the bytes in its holding and shift registers and hands
    // them to the line; false when that took longer than `limit` (a line that takes nothing).
    bool finish_transmission(std::chrono::milliseconds limit);

    // Bytes that have arrived in the receiver of COM(index + 1), overrun ones included.
    std::uint32_t bytes_received(int index);
    // The main line holds COM(index + 1)'s read side (main_line_sleeps).
    bool read_by_main_line(int index);

private:
    using Clock = std::chrono::steady_clock;

    // Under m_lock, but for `line` and `paced`, which change only while the port is unclaimed
    // (before the device thread touches its line).
    struct Port {
        Uart8250 uart;
        int irq = 0;
        std::shared_ptr<Line> line;
        bool paced = false;
        bool claimed = false;
        bool carrier = false;
        bool tx_timing = false; // the shift register's byte is on the wire until tx_due
        bool in_shift_out = false;
        bool dtr_without_line = false; // the program raised DTR with no line plugged in: to be told
        bool pollable = false;         // the line has a descriptor to poll (as when plugged in)
        bool carrier_on_fd = false;    // ... which shows a hang-up
        int out_fd = -1;               // ... and one its output goes to
        bool line_ready = true;        // the descriptor showed something since the line was last read
        bool out_handed = false;       // the main line left wire_out to the device thread
        bool out_busy = false;         // a thread is writing what it took from wire_out to the line
        bool main_reads = false;       // the main line holds the read side (see main_line_sleeps)
        bool in_busy = false;          // a thread is reading the line for wire_in
        int burst_left = 0;            // bytes an unpaced receiver may still hand over in this interrupt
        Clock::time_point tx_due{};
        Clock::time_point rx_due{};           // the wire's next byte may arrive from then on
        std::deque<std::uint8_t> wire_in;     // from the line, not yet in the receiver
        std::vector<std::uint8_t> wire_out;   // from the transmitter, not yet written to the line
        std::optional<bool> dtr, rts;         // to set on the line
        std::optional<std::uint32_t> speed;   // bits per second to set on the line
        std::optional<bool> dtr_out, rts_out; // as last given to the line
    };

    void hook_up(int index);
    std::uint8_t read_uart(int index, std::uint16_t port);
    void write_uart(int index, std::uint16_t port, std::uint8_t value);
    void update_irq_line(int irq);
    void schedule_transmit(Port& p);
    // Moves the port's wire on to `now`: a transmitted byte onto wire_out, a due byte into the receiver.
    void advance(Port& p, Clock::time_point now);
    // An unpaced transmitter hands its shift register to the wire at once, up to the backlog.
    void shift_unpaced(Port& p);
    // The device thread's loop, one pass over the claimed lines and its sleep between passes.
    void run();
    // What a pass over the lines found: a raised interrupt waits for a handler, a paced line is
    // among the lines.
    struct Pass {
        bool deliver = false;
        bool paced = false;
        bool grace_over = false; // the main line has not taken what is raised within the grace
    };
    Pass serve_lines();
    // Adds to `fds` what the device thread's sleep watches for a pollable line with carrier while
    // its wire holds no input: the line's descriptor, or its output side while the line holds
    // input back. Called with m_lock let go.
    static void watch_line(Line& line, std::vector<pollfd>& fds);
    // An unpaced wire has a byte for a receiver that is free to take it.
    bool receiver_free_for_unpaced_byte(const Port& p) const;
    // ... and the byte has come: the wire's line rate allows it by `now`.
    bool unpaced_byte_due(const Port& p, Clock::time_point now) const;
    // Moves the wire's next byte into the receiver, once unpaced_byte_due.
    void receive_unpaced(Port& p, Clock::time_point now);
    // The receiver has taken a byte from the wire (under m_lock).
    void wire_byte_taken(Port& p);
    // When a wait for the wire's next bytes should end: a trigger level's worth has come.
    Clock::time_point unpaced_wake(const Port& p) const;
    // The main line has an interrupt to take or unpaced bytes on a wire to write: unless the
    // grace timer already runs, it is started, and when it ends this thread steps in (on a paced
    // port, which keeps its cadence on this thread, it is woken at once). Under m_lock.
    void owe_main_line_work();
    bool main_line_owes_work() const;
    // The main line has done what it owed: the grace timer stops; owed still, it runs (under m_lock).
    void stop_grace_when_done();
    // The main line leaves the port's unpaced bytes to the device thread (under m_lock).
    void hand_output_over(Port& p);
    // The main line may hold the port's read side in its sleep, the line's own state aside (under m_lock).
    bool main_line_may_read(const Port& p) const;
    // The device thread has the port's read side back and looks at the line (under m_lock).
    void take_read_side_back(Port& p);
    void deliver_interrupt();
    void serve_interrupt(); // acknowledges the raised IRQ and runs its handler, on whichever thread
    bool interrupt_raised();
    void wait_for_work();
    // Something changed that the device thread acts on: wakes it if it sleeps (under m_lock).
    void kick();

    Wiring m_wiring;
    // Taken under the CPU's interrupt-source lock (a handler's register access). Nothing that
    // takes a lock, does I/O on a line or calls out of this class runs under it (see above).
    std::mutex m_lock;
    std::array<Port, port_count> m_ports;
    Pic8259 m_pic;
    // The device thread's buffers for what a pass moves to and from the lines (its own, no lock).
    std::array<std::vector<std::uint8_t>, port_count> m_out_scratch, m_in_scratch;
    // The coordination between the two threads, each under m_lock but m_stop and m_wake_fd:
    bool m_sleeping = false;          // the device thread sleeps: a change must write m_wake_fd
    std::uint64_t m_acknowledged = 0; // interrupts acknowledged so far, on either thread
    std::uint64_t m_passes = 0;       // device thread passes completed (m_pass_done tells)
    std::condition_variable m_pass_done;
    // The device thread's own: m_acknowledged when it last saw an interrupt raised.
    std::uint64_t m_raised_acknowledged = ~std::uint64_t{0};
    // The main line's grace: a timer started when it is owed work, stopped at its wait once it
    // has done it; when it ends, the device thread takes an interrupt raised or bytes on an
    // unpaced wire itself.
    std::chrono::microseconds m_grace{1000};
    bool m_grace_armed = false;
    bool m_grace_over = false;            // it ended and nothing has been acknowledged since
    bool m_paced_claimed = false;         // a paced port is claimed: its work wakes the device thread at once
    int m_grace_fd = -1;                  // a timerfd
    std::vector<std::uint8_t> m_main_out; // the main line's buffer for what it writes to a line
    bool m_main_sleeping = false;         // the main line sleeps in its wait (main_line_sleeps to _woke)
    // The main line's own: what it reads from a line, and each port's entry in its sleep's fds.
    std::vector<std::uint8_t> m_main_in;
    std::array<int, port_count> m_main_watched{-1, -1, -1, -1};
    bool m_main_slack_set = false;
    std::vector<pollfd> m_fds;       // the device thread's sleep's descriptors
    int m_wake_fd = -1;              // an eventfd: wakes the device thread's sleep
    std::atomic<bool> m_stop{false}; // the device thread is to end
    std::thread m_thread;
};

} // namespace pc
