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
#include "pc/machine/termination_request.h"

namespace pc {

class FossilDriver; // the resident INT 14h driver

// The whole emulated PC: its hardware, the resident drivers, DOS's state for the program, the
// host's parts plugged into its connectors (the sysop's screen, the lines on COM1 to COM4), the
// keyboard buffer, the clock, the termination request and the event loop, whose one wait serves
// them all. The machine builds them and wires them together. Built by build_machine only.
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
    TerminationRequest& termination() { return m_termination; }
    const TerminationRequest& termination() const { return m_termination; }
    FossilDriver* fossil_driver() { return m_fossil_driver.get(); }

    // Plugs `line` into COM`index + 1`. A line plugged in after start-up reaches the UART only
    // while no program has used that UART: false when it has, and its line stays. `label` names
    // the line in the call log when the settings did not give it.
    bool plug_line(std::size_t index, std::shared_ptr<Line> line, bool paced = false, std::string label = {});
    // Says once on standard error that COM`index + 1` has nothing plugged in and how to plug a line in.
    void note_unattached_port(std::size_t index);

private:
    // The main line's wait for room on a line it writes to (a FOSSIL port's), beside the program.
    class OutputWait;
    std::unique_ptr<OutputWait> m_output_wait;
    LineOutputWait* m_previous_output_wait = nullptr;

    MachineSettings m_settings;
    PcHardware m_hardware;
    DosState m_dos;
    SysopScreen m_screen;
    KeyboardBuffer m_keyboard;
    MachineClock m_clock;
    TerminationRequest m_termination;
    EventLoop m_events; // serves the parts above
    PortLines m_lines;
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
