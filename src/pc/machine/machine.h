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
#include <string>
#include <vector>

#include "pc/hardware/line.h"
#include "pc/hardware/cpu.h"
#include "pc/hardware/display.h"
#include "pc/dos/call_log.h"
#include "pc/dos/runtime.h"
#include "pc/dos/heap.h"
#include "pc/hardware/io_bus.h"
#include "pc/machine/machine_settings.h"
#include "pc/hardware/memory.h"
#include "pc/hardware/registers.h"

namespace pc {

class SerialHardware; // the 8250 UARTs, the 8259 and interrupt delivery
class FossilDriver;   // the resident INT 14h driver
class VoiceCard;      // the sound card behind a loaded voice driver

// The text screen's state as the BIOS and the screen library keep it.
struct CrtState {
    int mode = 3;             // BIOS video mode, plus 0x100 with the 8×8 font
    int rows = 25;
    int window_left = 1, window_top = 1, window_right = 80, window_bottom = 25; // absolute, 1-based
    int cursor_column = 0, cursor_row = 0;                                      // absolute, 0-based
    std::uint8_t text_attr = 0x07;
    std::uint16_t cursor_shape = 0x0607;
};

// A source of input the idle wait watches besides the local keyboard (a caller's line).
struct InputSource {
    int fd = -1;                          // readable when input may have arrived, or -1
    std::function<bool()> input_waiting;  // true when input is already buffered
};

// The whole emulated PC: memory, screen, keyboard, clock, DOS state, and what is bound to the host.
class Machine {
public:
    static constexpr std::uint32_t heap_start = 0x10000;
    static constexpr std::uint16_t rom_segment = 0xF000;
    static constexpr std::uint16_t code_segment = 0x0800;
    static constexpr std::uint16_t data_segment = 0x0C00;

    explicit Machine(MachineSettings settings);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const MachineSettings& settings() const { return m_settings; }

    // The program is asked to end (a signal handler may ask).
    void request_termination() { m_termination.store(true); }
    bool termination_requested() const { return m_termination.load(); }

    // DOS side.
    std::vector<std::string> parameters;
    std::map<std::string, std::string> environment;
    const std::filesystem::path& current_directory() const { return m_directory; }
    void set_current_directory(std::filesystem::path directory) { m_directory = std::move(directory); }
    ExitProcedure exit_procedure = nullptr;
    int runtime_error = 0;            // the run-time error that ended the program, 0 if none
    std::string runtime_error_text;   // its report line
    std::string program_name = "ecla"; // names the program in its standard-error lines
    std::vector<std::string> standard_error; // lines written to handle 2, kept for the host
    CallFacts call_facts;             // what the program said about its call, for the call log
    std::string call_outcome;         // how the run ended, in words; empty until the program says

    Memory memory;
    Heap heap;
    // Files read into memory by block reads: the linear address where each starts and its name.
    std::map<std::uint32_t, std::string> loaded_images;

    // Screen and keyboard.
    CrtState crt;
    std::deque<std::uint8_t> keyboard;
    void set_display(std::unique_ptr<Display> display);
    Display* display() { return m_display.get(); }
    std::uint16_t video_segment() const;
    Frame frame();
    // Called wherever the program is about to wait: runs the wait hooks, then shows video memory
    // on the sysop's terminal.
    void sync_display();
    // Shows video memory on the sysop's terminal now (before a mode switch wipes it).
    void show_frame();
    // Says once on standard error that COM`index + 1` has nothing plugged in and how to plug a line in.
    void note_unattached_port(std::size_t index);
    // Devices that hold output back (the FOSSIL driver's transmit buffer) push it out here.
    std::vector<std::function<void()>> wait_hooks;
    void beep();
    unsigned bell_count = 0;

    // Clock: the host's time of day, or a settable one that delay advances (test PCs).
    void use_manual_clock(std::uint32_t milliseconds_since_midnight);
    void set_clock(std::uint32_t milliseconds_since_midnight) { m_manual_ms = milliseconds_since_midnight; }
    void advance_clock(std::uint32_t milliseconds) { m_manual_ms += milliseconds; }
    bool manual_clock() const { return m_manual_clock; }
    TimeOfDay time_of_day() const;

    // Input and idling.
    void poll_keyboard();             // takes what the sysop's terminal has typed
    bool local_key_waiting();
    void add_input_source(InputSource source) { m_sources.push_back(std::move(source)); }
    bool input_waiting();
    // Called when the program idles with nothing waiting; a test PC feeds its script here.
    std::function<void()> on_idle;
    // Called when the program has ended, before the exit chain runs (a test PC looks at the screen).
    std::function<void()> on_halt;
    // Gives the host up to about `milliseconds`, returning early when input arrives.
    void idle(int milliseconds);
    // When false, release_time_slice() returns without giving up time (a benchmark's reference).
    bool time_slice_release = true;
    // The time an idle pass gives up: 1 ms, 10 ms once nothing has happened for a while. Input wakes
    // the wait at once either way, so only an idle door's polling rate changes.
    int idle_slice_ms();
    // Wakes an idle wait from another thread (a device that has just run an interrupt handler).
    void wake_main_line();

    // Code that the emulated CPU can reach by address: BIOS and driver entry points, interrupt handlers.
    // The table may be read by a device thread delivering an interrupt.
    using Routine = std::function<void(Registers&)>;
    FarPtr add_routine(std::uint16_t segment, Routine routine);
    Routine* routine_at(FarPtr address);
    // Answers a far call to an address that holds no routine (a loaded driver image); true when taken.
    std::vector<std::function<bool(FarPtr, Registers&)>> far_call_handlers;
    std::map<void (*)(), FarPtr> procedures; // the program's procedures that have been given an address
    // Room for one of the program's variables in its data segment, below the heap, zero-filled;
    // the address stays valid for the machine's lifetime.
    FarPtr add_variable(std::uint16_t size);
    Cpu cpu;
    IoBus io_bus;

    // What is plugged into COM1 to COM4 (index 0 to 3), and the devices installed in the machine.
    std::array<std::shared_ptr<Line>, 4> lines;
    std::array<bool, 4> line_paced{}; // ",pace": the UART paces the line at the rate its divisor sets
    std::shared_ptr<SerialHardware> serial_hardware;
    std::shared_ptr<FossilDriver> fossil_driver;
    std::shared_ptr<VoiceCard> voice_card;

private:
    void install_bios();

    MachineSettings m_settings;
    std::atomic<bool> m_termination{false};
    std::filesystem::path m_directory;
    std::unique_ptr<Display> m_display;
    Frame m_last_frame;
    bool m_manual_clock = false;
    std::uint32_t m_manual_ms = 0;
    std::vector<InputSource> m_sources;
    std::array<bool, 4> m_unattached_noted{};
    std::chrono::steady_clock::time_point m_last_activity = std::chrono::steady_clock::now();
    int m_wake_fd = -1;
    std::mutex m_routines_lock;
    std::map<std::uint32_t, Routine> m_routines;
    std::map<std::uint16_t, std::uint16_t> m_next_offset;
    std::uint32_t m_next_variable = std::uint32_t{data_segment} << 4;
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
