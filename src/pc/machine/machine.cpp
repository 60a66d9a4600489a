#include "pc/machine/machine.h"

#include <algorithm>
#include <filesystem>
#include <poll.h>
#include <vector>

#include "pc/dos/crt.h"
#include "pc/dos/interrupts.h"
#include "pc/dos/runtime.h"
#include "pc/firmware/bios.h"
#include "pc/firmware/fossil_driver.h"
#include "pc/hardware/serial_hardware.h"
#include "pc/hardware/voice_card.h"
#include "pc/program_name.h"

namespace pc {

namespace {

Machine* g_machine = nullptr;
thread_local Machine* t_thread_machine = nullptr;

} // namespace

Machine& machine() { return t_thread_machine ? *t_thread_machine : *g_machine; }
void set_thread_machine(Machine* m) { t_thread_machine = m; }

MachineScope::MachineScope(Machine& m) : m_previous(g_machine) { g_machine = &m; }
MachineScope::~MachineScope() { g_machine = m_previous; }

// The threads of a running machine:
// - the main line runs the program: the door's code, the DOS and BIOS services it calls, the
//   FOSSIL driver, and every interrupt it takes itself at its waits (HLT, a time-slice release,
//   the event wait, delay). Of the serial side it only touches the registers of the UARTs and
//   the 8259;
// - the serial device thread (SerialHardware) plays the wire: it reads the line of every UART
//   the program has used and looks at its carrier, but for the unpaced sockets the main line
//   reads itself as it sleeps in its waits, and it writes what the main line leaves it. It
//   raises the 8259's interrupt and wakes the main line, which takes it at its next wait and,
//   as it waits, writes the few bytes its handlers put on an unpaced wire to a line with room;
//   only when the main line has not done so within a short grace (at once on a paced line)
//   does the device thread run the handler, write the bytes or read the line itself, a handler
//   only while the main line has interrupts enabled (Cpu::interrupt). Either way handlers run
//   one at a time and never while the main line has interrupts disabled, and a line has one
//   reader and one writer at a time. Cpu holds those rules; SerialHardware decides when its own
//   thread steps in.
// The host's lines and terminal are used from the main line, except a UART's line, whose input
// side is the device thread's from the program's first use of that UART on, but while the main
// line holds it (SerialHardware::main_line_sleeps).
class Machine::OutputWait : public LineOutputWait {
public:
    explicit OutputWait(Machine& m) : m_machine(m) {}
    int wait(pollfd* fds, nfds_t count, int milliseconds) override
    {
        return m_machine.events().wait_beside_program(std::span<pollfd>(fds, count), milliseconds);
    }

private:
    Machine& m_machine;
};

Machine::Machine(const MachineSettings& settings, MachineConnections connections)
    : m_settings(settings),
      m_hardware((settings.video == Adapter::mda || settings.video == Adapter::ega_mono) ? 0xB000 : 0xB800,
                 // The settings' text is checked when the settings are parsed.
                 parse_voice_result(settings.voice_result).value_or(0)),
      m_dos(m_hardware.memory(), settings.heap_size),
      m_screen(std::move(connections.display), std::move(connections.open_display), m_hardware.memory(),
               m_hardware.video_segment(), m_dos.crt()),
      m_termination(std::move(connections.termination_requested), std::move(connections.termination_reason)),
      m_events({m_hardware.cpu(), m_screen, m_keyboard, m_clock, m_termination}, std::move(connections.event_wait),
               connections.time_slice_release),
      m_lines(connections.lines, connections.paced)
{
    ProgramState& program = m_dos.program();
    program.parameters = std::move(connections.parameters);
    program.standard_error_written = std::move(connections.standard_error_written);
    program.environment = std::move(connections.environment);
    program.current_directory = std::filesystem::current_path();
    install_bios(*this);
    m_fossil_driver = install_fossil_driver(*this);
    m_fossil_driver->set_handle_opener(std::move(connections.open_handle_line));
    m_fossil_driver->set_standard_io_opener(std::move(connections.open_standard_io_line));
    m_hardware.install_serial_hardware(std::make_unique<SerialHardware>(SerialHardware::Wiring{
        .bus = m_hardware.io_bus(),
        .cpu = m_hardware.cpu(),
        .wake_main_line = [this] { m_events.wake_main_line(); },
        .run_vector =
            [](std::uint8_t vector) {
                const FarPtr handler = get_int_vec(vector);
                if (handler.is_null()) return false;
                Registers regs;
                far_call(handler, regs);
                return true;
            },
        .enter_device_thread = [this] { set_thread_machine(this); },
        .leave_device_thread = [] { set_thread_machine(nullptr); },
        .dtr_without_line = [this](int index) { note_unattached_port(static_cast<std::size_t>(index)); },
        .board = m_hardware.port_board(),
        .claim_refused =
            [this](int index) {
                PortBoard& board = m_hardware.port_board();
                MachineScope scope(*this);
                run_error(RuntimeError::hardware_failure,
                          PortBoard::refusal(index, PortDriver::uart, board.driver(index)));
            },
    }));
    // The thread that builds the machine is its main line: a line's write there waits in the
    // machine's wait.
    m_output_wait = std::make_unique<OutputWait>(*this);
    m_previous_output_wait = std::exchange(t_line_output_wait, m_output_wait.get());
    SerialHardware& serial = *m_hardware.serial_hardware();
    for (std::size_t i = 0; i < 4; ++i) serial.plug(static_cast<int>(i), m_lines.shared_line(i), m_lines.paced(i));
    serial.start();
    // The bytes the program's handlers sent on an unpaced line leave as the main line waits.
    m_events.add_wait_hook([&serial] { serial.main_line_waits(); });
    m_events.set_sleep_watch(
        {[&serial](std::vector<pollfd>& fds, int milliseconds) { serial.main_line_sleeps(fds, milliseconds); },
         [&serial](const std::vector<pollfd>& fds, bool polled) { serial.main_line_woke(fds, polled); }});
    MachineScope scope(*this);
    crt_text_mode(m_hardware.video_segment() == 0xB000 ? TextModes::mono : TextModes::co80);
    if (m_screen.opened() && m_screen.display()) m_events.sync_display();
}

Machine::~Machine()
{
    // Its thread runs handlers that use the rest of the machine.
    m_hardware.stop_devices();
    // The FOSSIL driver's last output, when the driver goes, waits on poll.
    if (t_line_output_wait == m_output_wait.get()) t_line_output_wait = m_previous_output_wait;
}

bool Machine::plug_line(std::size_t index, std::shared_ptr<Line> line, bool paced, std::string label)
{
    if (!m_hardware.serial_hardware()->plug(static_cast<int>(index), line, paced)) return false;
    m_lines.set(index, std::move(line), paced, std::move(label));
    return true;
}

void Machine::note_unattached_port(std::size_t index)
{
    if (!m_lines.first_note_of_unattached(index)) return;
    ProgramState& program = m_dos.program();
    const std::string com = "COM" + std::to_string(index + 1);
    m_dos.write_standard_error(program_line(program.program_name, com + " has no line plugged in: set ECLA_" + com +
                                                                      " (for example ECLA_" + com + "=stdio or ECLA_" +
                                                                      com + "=listen:2323)"));
}

} // namespace pc
