#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pc/dos/call_log.h"
#include "pc/dos/heap.h"
#include "pc/dos/runtime.h"
#include "pc/hardware/cpu.h"
#include "pc/hardware/display.h"
#include "pc/hardware/io_bus.h"
#include "pc/hardware/line.h"
#include "pc/hardware/memory.h"
#include "pc/hardware/registers.h"
#include "pc/machine/build_machine.h"
#include "pc/machine/event_wait.h"
#include "pc/machine/machine_settings.h"

namespace pc {

class SerialHardware; // the 8250 UARTs, the 8259 and interrupt delivery
class FossilDriver;   // the resident INT 14h driver
class VoiceCard;      // the sound card behind a loaded voice driver

// The text screen's state as the BIOS and the screen library keep it.
struct CrtState {
    int mode = 3; // BIOS video mode, plus 0x100 with the 8×8 font
    int rows = 25;
    int window_left = 1, window_top = 1, window_right = 80, window_bottom = 25; // absolute, 1-based
    int cursor_column = 0, cursor_row = 0;                                      // absolute, 0-based
    std::uint8_t text_attr = 0x07;
    std::uint16_t cursor_shape = 0x0607;
};

// What DOS keeps for the program that runs: its command line and environment, its directory,
// the exit chain and how the program ended.
struct ProgramState {
    std::vector<std::string> parameters;
    std::map<std::string, std::string> environment;
    std::filesystem::path current_directory;
    ExitProcedure exit_procedure = nullptr;
    int runtime_error = 0;                   // the run-time error that ended the program, 0 if none
    std::string runtime_error_text;          // its report line
    bool handlers_taken = false;             // the run-time's Ctrl-C and fault handlers are in place
    std::string program_name = "ecla";       // names the program in its standard-error lines
    std::vector<std::string> standard_error; // lines written to handle 2, kept for the host
    CallFacts call_facts;                    // what the program said about its call, for the call log
    std::string call_outcome;                // how the run ended, in words; empty until the program says
};

// A source of input the event wait watches besides the local keyboard (a caller's line).
struct InputSource {
    int fd = -1;                         // readable when input may have arrived, or -1
    std::function<bool()> input_waiting; // true when input is already buffered
    // True while the source takes no input until `out_fd` has room (its peer owes it a read).
    std::function<bool()> held_for_output;
    int out_fd = -1;
};

// What a wait of the machine returns on besides its deadline: input (a line or the keyboard),
// or only the events that cannot wait (a device interrupt, a termination request).
enum class WakeOn { input, interrupts };

// The whole emulated PC: memory, CPU, I/O bus and the devices on it, the BIOS and resident
// drivers, DOS's state for the program, and the host's parts plugged into its connectors.
// Built by build_machine only.
class Machine {
public:
    static constexpr std::uint32_t heap_start = 0x10000;
    static constexpr std::uint16_t rom_segment = 0xF000;
    static constexpr std::uint16_t code_segment = 0x0800;
    static constexpr std::uint16_t data_segment = 0x0C00;

    Machine(const MachineSettings& settings, MachineConnections connections);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const MachineSettings& settings() const { return m_settings; }

    // The hardware.
    Memory& memory() { return m_memory; }
    const Memory& memory() const { return m_memory; }
    Cpu& cpu() { return m_cpu; }
    IoBus& io_bus() { return m_io_bus; }
    std::uint16_t video_segment() const;
    SerialHardware* serial_hardware() { return m_serial_hardware.get(); }
    VoiceCard* voice_card() { return m_voice_card.get(); }
    FossilDriver* fossil_driver() { return m_fossil_driver.get(); }

    // What is plugged into COM1 to COM4 (index 0 to 3). A line plugged in after start-up reaches
    // the UART only while no program has used that UART.
    Line* line(std::size_t index) const { return m_lines[index].get(); }
    bool line_paced(std::size_t index) const { return m_paced[index]; }
    std::shared_ptr<Line> shared_line(std::size_t index) const { return m_lines[index]; }
    // False when the program has already used that UART: its line stays. `label` names the line
    // in the call log when the settings did not give it.
    bool plug_line(std::size_t index, std::shared_ptr<Line> line, bool paced = false, std::string label = {});
    const std::string& line_label(std::size_t index) const { return m_line_labels[index]; }

    // DOS.
    ProgramState& program() { return m_program; }
    const ProgramState& program() const { return m_program; }
    // Standard error (DOS handle 2): every line the program or the machine writes there is kept
    // here, and only here, until the host takes the lines after the run (see pc/dos/standard_error.h).
    void write_standard_error(std::string line) { m_program.standard_error.push_back(std::move(line)); }
    std::vector<std::string> take_standard_error() { return std::exchange(m_program.standard_error, {}); }
    Heap& heap() { return m_heap; }
    // Room for one of the program's variables in its data segment, below the heap, zero-filled;
    // the address stays valid for the machine's lifetime.
    FarPtr add_variable(std::uint16_t size);
    // Files read into memory by block reads: the linear address where each starts and its name.
    void note_loaded_image(std::uint32_t linear, std::string name) { m_loaded_images[linear] = std::move(name); }

    // Screen and keyboard.
    CrtState& crt() { return m_crt; }
    std::deque<std::uint8_t>& keyboard() { return m_keyboard; }
    // The sysop's screen, opened by the host's opener the first time it is asked for.
    Display* display()
    {
        settle_display();
        return m_display.get();
    }
    // Keeps what video memory shows now for a screen not opened yet, which shows it first.
    void keep_frame_for_display() { m_kept_frame = frame(); }
    // False until the screen has been asked for (headless or not).
    bool display_opened() const { return !m_display_opener; }
    // True when the PC has a local keyboard that someone is at: a screen of the sysop's.
    bool local_keyboard_present()
    {
        const Display* d = display();
        return d && d->has_keyboard();
    }
    Frame frame() const;
    // Called wherever the program is about to wait: runs the wait hooks, then shows video memory
    // on the sysop's terminal.
    void sync_display();
    // Devices that hold output back (the FOSSIL driver's transmit buffer) push it out at every wait.
    void add_wait_hook(std::function<void()> hook) { m_wait_hooks.push_back(std::move(hook)); }
    // A device whose held-back output is due at a time of its own (a paced line) gives the
    // milliseconds until then, or -1: no wait sleeps past it.
    void add_wait_deadline(std::function<int()> deadline) { m_wait_deadlines.push_back(std::move(deadline)); }
    // Shows video memory on the sysop's terminal now (before a mode switch wipes it).
    void show_frame();
    // Unplugs the sysop's screen: the terminal is the host's again.
    void close_display()
    {
        m_display_opener = nullptr;
        m_display.reset();
    }
    // Shows the program's last screen and tells the display that the program's own part is over.
    void end_program_screen();
    // Says once on standard error that COM`index + 1` has nothing plugged in and how to plug a line in.
    void note_unattached_port(std::size_t index);
    void beep();

    // Clock: the host's time of day, or a settable one that delay advances (test PCs).
    void use_manual_clock(std::uint32_t milliseconds_since_midnight);
    void set_clock(std::uint32_t milliseconds_since_midnight) { m_manual_ms = milliseconds_since_midnight; }
    void advance_clock(std::uint32_t milliseconds) { m_manual_ms += milliseconds; }
    bool manual_clock() const { return m_manual_clock; }
    // A clock for timing devices in microseconds: the settable clock when there is one, else a steady one.
    std::int64_t clock_us() const;
    TimeOfDay time_of_day() const;

    // Input.
    void poll_keyboard(); // takes what the sysop's terminal has typed
    bool local_key_waiting();
    void add_input_source(InputSource source) { m_sources.push_back(std::move(source)); }
    bool input_waiting();

    // The machine's one wait: gives the host up to `milliseconds` (-1: no limit), returning early
    // on what `wake_on` names. A termination request ends the program here; a raised device
    // interrupt is taken before and after.
    void wait_for_event(int milliseconds, WakeOn wake_on = WakeOn::input);
    // Waits until `fd` is ready for `events`, a device interrupt or a termination request.
    void wait_for_descriptor(int fd, short events);
    // HLT: waits for the next interrupt (or the timer's next tick), taking it on the main line.
    void halt_processor();
    // An idle pass of a polling program: returns at once when input waits, else waits for input,
    // an interrupt, or the clock's next whole second (what a status line shows next).
    void release_time_slice();
    // The program has ended: what its UARTs still hold goes out on the lines (bounded, for a line
    // that takes nothing).
    void finish_output();
    // Wakes a wait from another thread (a device that has just raised or run an interrupt).
    void wake_main_line();

    // The program has been asked to end: the request is its connections' (termination_requested),
    // which wake the machine when they make it.
    bool termination_requested() const { return m_termination_requested && m_termination_requested(); }
    // Ends the program through its exit chain when it has been asked to end: once, so that the
    // exit chain's own waits and reads run to their end.
    void check_termination();

    // Code that the emulated CPU can reach by address: BIOS and driver entry points, interrupt
    // handlers. The table may be read by a device thread delivering an interrupt.
    using Routine = std::function<void(Registers&)>;
    FarPtr add_routine(std::uint16_t segment, Routine routine);
    Routine* routine_at(FarPtr address);
    // Answers a far call to an address that holds no routine: the voice card answers one into a
    // loaded CT-VOICE.DRV image; true when taken.
    bool far_call_elsewhere(FarPtr address, Registers& regs);
    // The address of one of the program's own procedures, given the first time it is asked for.
    FarPtr procedure_address(void (*procedure)());

private:
    // Runs the host's display opener the first time the screen is needed.
    void settle_display();
    // `event_wait`: how to give up the processor, when not the machine's own.
    void wait(int milliseconds, WakeOn wake_on, const pollfd* watched, EventWait* event_wait);
    // The PC's timer interrupt comes this often (18.2 times a second); HLT waits no longer.
    static constexpr int timer_tick_ms = 55;
    // Milliseconds until the clock's next whole second.
    int ms_to_next_second() const;

    std::uint64_t m_number; // tells this machine from every other one made in the process
    MachineSettings m_settings;
    Memory m_memory;
    Cpu m_cpu;
    IoBus m_io_bus;
    Heap m_heap;
    ProgramState m_program;
    CrtState m_crt;
    std::deque<std::uint8_t> m_keyboard;
    std::unique_ptr<Display> m_display;
    DisplayOpener m_display_opener; // run once, by settle_display()
    std::optional<Frame> m_kept_frame;
    std::shared_ptr<EventWait> m_event_wait; // the host's own unless a test PC gives a script
    std::shared_ptr<EventWait> m_host_wait;
    bool m_time_slice_release = true;
    Frame m_last_frame;
    std::vector<std::function<void()>> m_wait_hooks;
    std::vector<std::function<int()>> m_wait_deadlines;
    bool m_manual_clock = false;
    std::uint32_t m_manual_ms = 0;
    // The last second time_of_day() converted to local time, with its seconds since midnight.
    mutable std::atomic<std::int64_t> m_local_second{-1};
    std::vector<InputSource> m_sources;
    std::array<bool, 4> m_unattached_noted{};
    std::map<std::uint32_t, std::string> m_loaded_images;
    int m_wake_fd = -1;
    std::function<bool()> m_termination_requested;
    bool m_termination_taken = false; // the program has been halted for the request
    std::array<std::shared_ptr<Line>, 4> m_lines;
    std::array<bool, 4> m_paced{};
    std::array<std::string, 4> m_line_labels;
    std::mutex m_routines_lock;
    // Routines are only ever added, each at an address of its own: a found one stays valid.
    std::map<std::uint32_t, Routine> m_routines;
    std::map<std::uint16_t, std::uint16_t> m_next_offset;
    std::map<void (*)(), FarPtr> m_procedures;
    std::uint32_t m_next_variable = std::uint32_t{data_segment} << 4;
    std::unique_ptr<VoiceCard> m_voice_card;
    std::unique_ptr<FossilDriver> m_fossil_driver;
    // Last: its thread runs handlers that use the rest of the machine, so it goes first.
    std::unique_ptr<SerialHardware> m_serial_hardware;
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
