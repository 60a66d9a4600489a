#include "pc/machine/machine.h"

#include <algorithm>
#include <cstring>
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
        return m_machine.wait_beside_program(std::span<pollfd>(fds, count), milliseconds);
    }

private:
    Machine& m_machine;
};

Machine::Machine(const MachineSettings& settings, MachineConnections connections)
    : m_settings(settings),
      m_hardware((settings.video == Adapter::mda || settings.video == Adapter::ega_mono) ? 0xB000 : 0xB800,
                 // The settings' text is checked when the settings are parsed.
                 parse_voice_result(settings.voice_result).value_or(0)),
      m_dos(m_hardware.memory(), settings.heap_size), m_host(connections),
      m_termination_requested(std::move(connections.termination_requested)),
      m_termination_reason(std::move(connections.termination_reason))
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
        .wake_main_line = [this] { wake_main_line(); },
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
    for (std::size_t i = 0; i < 4; ++i) serial.plug(static_cast<int>(i), m_host.shared_line(i), m_host.line_paced(i));
    serial.start();
    // The bytes the program's handlers sent on an unpaced line leave as the main line waits.
    m_host.add_wait_hook([&serial] { serial.main_line_waits(); });
    MachineScope scope(*this);
    crt_text_mode(m_hardware.video_segment() == 0xB000 ? TextModes::mono : TextModes::co80);
    if (m_host.display_opened() && m_host.display()) sync_display();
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
    m_host.set_line(index, std::move(line), paced, std::move(label));
    return true;
}

bool Machine::far_call_elsewhere(FarPtr address, Registers& regs)
{
    const std::string* image = m_dos.loaded_image_at(address.linear());
    if (!image || !is_voice_driver_file(*image)) return false;
    return m_hardware.voice_card()->answer(m_hardware.memory(), address, regs);
}

Frame Machine::frame() const
{
    const CrtState& crt = m_dos.crt();
    Frame f;
    f.rows = crt.rows;
    const std::size_t bytes = static_cast<std::size_t>(f.columns * f.rows * 2);
    const std::uint8_t* video = m_hardware.memory().at(std::uint32_t{m_hardware.video_segment()} << 4, bytes);
    f.cells.assign(video, video + bytes);
    f.cursor_column = crt.cursor_column;
    f.cursor_row = crt.cursor_row;
    f.cursor_visible = (crt.cursor_shape & 0x2000) == 0;
    return f;
}

void Machine::sync_display()
{
    m_host.run_wait_hooks();
    show_frame();
}

void Machine::note_unattached_port(std::size_t index)
{
    if (!m_host.first_note_of_unattached(index)) return;
    ProgramState& program = m_dos.program();
    const std::string com = "COM" + std::to_string(index + 1);
    write_standard_error(program_line(program.program_name, com + " has no line plugged in: set ECLA_" + com +
                                                                " (for example ECLA_" + com + "=stdio or ECLA_" + com +
                                                                "=listen:2323)"));
}

void Machine::show_frame()
{
    if (!m_host.display()) return;
    const CrtState& crt = m_dos.crt();
    const std::size_t bytes = static_cast<std::size_t>(80 * crt.rows * 2);
    const std::uint8_t* video = m_hardware.memory().at(std::uint32_t{m_hardware.video_segment()} << 4, bytes);
    const bool visible = (crt.cursor_shape & 0x2000) == 0;
    const Frame& last = m_host.last_frame();
    if (last.rows == crt.rows && last.cells.size() == bytes && std::memcmp(last.cells.data(), video, bytes) == 0 &&
        last.cursor_column == crt.cursor_column && last.cursor_row == crt.cursor_row && last.cursor_visible == visible)
        return;
    m_host.present(frame());
}

void Machine::end_program_screen()
{
    sync_display();
    if (Display* display = m_host.display()) display->program_ended();
}

bool Machine::local_key_waiting()
{
    // Like DOS's break check at a keyboard status call: a program busy with a caller who never
    // stops typing still ends when asked.
    check_termination();
    m_host.poll_keyboard();
    return !m_host.keyboard().empty();
}

bool Machine::input_waiting()
{
    const bool waiting = local_key_waiting();
    return waiting || m_host.source_input_waiting();
}

void Machine::check_termination()
{
    if (m_termination_taken || !termination_requested()) return;
    m_termination_taken = true;
    halt(0);
}

void Machine::release_time_slice(int due_seconds)
{
    check_termination();
    // Giving up the slice is where a raised device interrupt gets its turn.
    m_hardware.cpu().take_pending_interrupt();
    if (!m_host.time_slice_release() || input_waiting()) {
        // An idle pass is where held-back output leaves, whether or not the pass waits.
        m_host.run_wait_hooks();
        return;
    }
    int milliseconds = m_host.ms_to_next_second();
    if (!m_host.screen_watched()) milliseconds += (std::clamp(due_seconds, 1, unwatched_wake_limit_s) - 1) * 1000;
    wait_for_event(milliseconds);
}

void Machine::suspend_display()
{
    Display* display = m_host.display();
    if (!display) return;
    display->suspend();
    // Its deadline ends the wait when the display's own wait has run out.
    while (display->suspending() && !termination_requested()) wait_beside_program({}, -1);
}

void Machine::prepare_shell_display()
{
    Display* display = m_host.display();
    if (!display) return;
    display->prepare_shell();
    while (display->suspending() && !termination_requested()) wait_beside_program({}, -1);
}

void Machine::wait_for_descriptor(int fd, short events)
{
    pollfd watched{fd, events, 0};
    wait(-1, WakeOn::interrupts, std::span<pollfd>(&watched, 1), nullptr);
}

void Machine::wait_for_descriptor(int fd, short events, int milliseconds)
{
    pollfd watched{fd, events, 0};
    wait(milliseconds, WakeOn::input, std::span<pollfd>(&watched, 1), nullptr);
}

void Machine::wait_for_event(int milliseconds, WakeOn wake_on) { wait(milliseconds, wake_on, {}, nullptr); }

int Machine::wait_beside_program(std::span<pollfd> watched, int milliseconds)
{
    return wait(milliseconds, WakeOn::interrupts, watched, &m_host.host_wait(), WaitRole::beside_program);
}

void Machine::halt_processor()
{
    // What HLT waits for is an interrupt, so nothing a script plays as the caller's next step.
    wait(timer_tick_ms, WakeOn::interrupts, {}, &m_host.host_wait());
}

int Machine::wait(int milliseconds, WakeOn wake_on, std::span<pollfd> watched, EventWait* event_wait, WaitRole role)
{
    const bool program = role == WaitRole::program;
    if (program) {
        // A termination request (the BBS or the system ending the door) ends the run at a wait.
        check_termination();
        // What a device has raised is taken before the wait, as a halted CPU would take it at once.
        if (m_hardware.cpu().take_pending_interrupt()) return 0;
        sync_display();
    }
    milliseconds = m_host.limit_by_deadlines(milliseconds);
    std::vector<pollfd> fds;
    const int wake_fd = m_host.wake_fd();
    if (wake_fd >= 0) fds.push_back({wake_fd, POLLIN, 0});
    const std::size_t first_watched = fds.size();
    fds.insert(fds.end(), watched.begin(), watched.end());
    m_host.watch_keyboard(fds);
    if (wake_on == WakeOn::input) m_host.watch_sources(fds);
    EventWait& how = event_wait ? *event_wait : m_host.event_wait();
    // The program's sleep on the host's poll reads the UARTs' lines it can itself: a key wakes
    // the main line alone.
    SerialHardware* serial = program && &how == &m_host.host_wait() ? m_hardware.serial_hardware() : nullptr;
    if (serial) serial->main_line_sleeps(fds, milliseconds);
    how.wait(fds, milliseconds);
    int ready = 0;
    for (std::size_t i = 0; i < watched.size(); ++i) {
        watched[i].revents = fds[first_watched + i].revents;
        if (watched[i].revents != 0) ++ready;
    }
    note_descriptor_sleep(fds.data(), fds.size(), how.polled());
    // Read only once it rang: a script's step polls nothing, and a later wait sees the ring.
    if (wake_fd >= 0 && (fds.front().revents & POLLIN)) m_host.take_wake();
    if (serial) serial->main_line_woke(fds, how.polled());
    if (program) check_termination();
    m_host.poll_keyboard();
    // A device that woke the wait has its interrupt taken now.
    if (program) m_hardware.cpu().take_pending_interrupt();
    return ready;
}

} // namespace pc
