#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pc/dos/dos_state.h"
#include "pc/dos/idle.h"
#include "pc/hardware/display.h"
#include "pc/hardware/far_ptr.h"
#include "pc/hardware/line.h"
#include "pc/hardware/pc_hardware.h"
#include "pc/hardware/port_lines.h"
#include "pc/hardware/registers.h"
#include "pc/machine/build_machine.h"
#include "pc/machine/event_loop.h"
#include "pc/machine/event_wait.h"
#include "pc/machine/keyboard_buffer.h"
#include "pc/machine/machine_clock.h"
#include "pc/machine/machine_settings.h"
#include "pc/machine/sysop_screen.h"

namespace pc {

class FossilDriver; // the resident INT 14h driver

// What a wait of the machine returns on besides its deadline: input (a line or the keyboard),
// or only the events that cannot wait (a device interrupt, a termination request).
enum class WakeOn { input, interrupts };

// The whole emulated PC: its hardware, the resident drivers, DOS's state for the program, and the
// host's parts plugged into its connectors (the sysop's screen, the lines on COM1 to COM4) with
// the keyboard buffer, the clock and the event loop. The machine wires them together and holds
// what joins them: the waits and termination. Built by build_machine only.
class Machine {
public:
    Machine(const MachineSettings& settings, MachineConnections connections);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const MachineSettings& settings() const { return m_settings; }

    // The parts.
    PcHardware& hardware() { return m_hardware; }
    const PcHardware& hardware() const { return m_hardware; }
    DosState& dos() { return m_dos; }
    const DosState& dos() const { return m_dos; }
    SysopScreen& screen() { return m_screen; }
    KeyboardBuffer& keyboard() { return m_keyboard; }
    MachineClock& clock() { return m_clock; }
    EventLoop& events() { return m_events; }
    const PortLines& lines() const { return m_lines; }
    FossilDriver* fossil_driver() { return m_fossil_driver.get(); }

    // Plugs `line` into COM`index + 1`. A line plugged in after start-up reaches the UART only
    // while no program has used that UART: false when it has, and its line stays. `label` names
    // the line in the call log when the settings did not give it.
    bool plug_line(std::size_t index, std::shared_ptr<Line> line, bool paced = false, std::string label = {});
    // Says once on standard error that COM`index + 1` has nothing plugged in and how to plug a line in.
    void note_unattached_port(std::size_t index);

    // Called wherever the program is about to wait: runs the wait hooks, then shows video memory
    // on the sysop's terminal.
    void sync_display();

    // Input: the local keyboard (a termination request ends the program here), then the sources.
    bool local_key_waiting();
    bool input_waiting();

    // The machine's one wait: gives the host up to `milliseconds` (-1: no limit), returning early
    // on what `wake_on` names. A termination request ends the program here; a raised device
    // interrupt is taken before and after. Every wait serves the sysop's keyboard and console
    // (what they send is taken into the keyboard buffer) and sleeps no longer than the nearest
    // deadline of a device or the display.
    void wait_for_event(int milliseconds, WakeOn wake_on = WakeOn::input);
    // Waits until `fd` is ready for `events`, a device interrupt or a termination request.
    void wait_for_descriptor(int fd, short events);
    // Waits up to `milliseconds` until `fd` is ready for `events`, or for what a wait for input
    // returns on (the local keyboard, the console, a device interrupt, a termination request).
    void wait_for_descriptor(int fd, short events, int milliseconds);
    // A wait beside the program (a shell it runs, a handshake of its screen, a line's write that
    // waits for room): serves the sysop's keyboard and console and returns when one of `watched`
    // is ready, after `milliseconds` (-1: no limit) or the nearest deadline, or when the machine
    // is woken (a termination request rings it), leaving the request to its caller. It runs
    // nothing of the program's (no interrupt, no wait hook) and always waits on the host's poll.
    // Gives the number of `watched` ready.
    int wait_beside_program(std::span<pollfd> watched, int milliseconds);
    // HLT: waits for the next interrupt (or the timer's next tick), taking it on the main line.
    void halt_processor();
    // An idle pass of a polling program: returns at once when input waits, else waits for input,
    // an interrupt, or what is due next: the clock's next whole second while someone can see the
    // screen (what a status line shows next), else the start of the clock's `due_seconds`-th
    // next second (1: the next; what the program has due when nobody watches), at most
    // unwatched_wake_limit_s (idle.h) away.
    void release_time_slice(int due_seconds = 1);
    // Before a shell: the display chooses the shell's terminal (an attached console may be asked to
    // lend one), its answer awaited in the machine's wait.
    void prepare_shell_display();
    // Tells the sysop's screen to give its terminal up (for a shell) and serves it, within the
    // machine's wait, until it has (or a termination request comes).
    void suspend_display();
    // The program has been asked to end: the request is its connections' (termination_requested),
    // which wake the machine when they make it.
    bool termination_requested() const { return m_termination_requested && m_termination_requested(); }
    // What the run says of the request to end it, without the program's name; empty: nothing.
    std::string termination_reason() const { return m_termination_reason ? m_termination_reason() : std::string(); }
    // Ends the program through its exit chain when it has been asked to end: once, so that the
    // exit chain's own waits and reads run to their end.
    void check_termination();

private:
    // What a wait is for: the program's (it ends the program on a termination request and takes
    // interrupts and runs the wait hooks), or beside it (it does none of these).
    enum class WaitRole { program, beside_program };
    // `event_wait`: how to give up the processor, when not the machine's own. Gives the number of
    // `watched` that are ready.
    int wait(int milliseconds, WakeOn wake_on, std::span<pollfd> watched, EventWait* event_wait,
             WaitRole role = WaitRole::program);
    // The main line's wait for room on a line it writes to (a FOSSIL port's), beside the program.
    class OutputWait;
    std::unique_ptr<OutputWait> m_output_wait;
    LineOutputWait* m_previous_output_wait = nullptr;
    // The PC's timer interrupt comes this often (18.2 times a second); HLT waits no longer.
    static constexpr int timer_tick_ms = 55;

    MachineSettings m_settings;
    PcHardware m_hardware;
    DosState m_dos;
    SysopScreen m_screen;
    KeyboardBuffer m_keyboard;
    MachineClock m_clock;
    EventLoop m_events;
    PortLines m_lines;
    std::function<bool()> m_termination_requested;
    std::function<std::string()> m_termination_reason;
    bool m_termination_taken = false; // the program has been halted for the request
    std::unique_ptr<FossilDriver> m_fossil_driver;
};

// The machine the program runs on.
Machine& machine();
// Makes `m` the machine of the calling thread whatever machine() gives elsewhere (a device's own
// thread, which runs interrupt handlers); nullptr ends that.
void set_thread_machine(Machine* m);
// Makes `m` the current machine for the lifetime of the scope.
class MachineScope {
public:
    explicit MachineScope(Machine& m);
    ~MachineScope();
    MachineScope(const MachineScope&) = delete;
    MachineScope& operator=(const MachineScope&) = delete;

private:
    Machine* m_previous;
};

} // namespace pc
