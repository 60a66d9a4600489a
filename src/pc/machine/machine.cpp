#include "pc/machine/machine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "pc/dos/crt.h"
#include "pc/dos/interrupts.h"
#include "pc/firmware/bios.h"
#include "pc/firmware/fossil_driver.h"
#include "pc/hardware/serial_hardware.h"
#include "pc/hardware/voice_card.h"

namespace pc {

namespace {

Machine* g_machine = nullptr;
thread_local Machine* t_thread_machine = nullptr;

// Machines made so far: a machine's number tells it from one made later at the same address.
std::atomic<std::uint64_t> g_machines_made{0};

// Each thread's last routine look-ups, by address: a program calls the same few entry points
// again and again, and a routine stays where it is while its machine lives.
struct RoutineSeen {
    std::uint64_t machine = 0;
    std::uint32_t linear = 0;
    Machine::Routine* routine = nullptr;
};
thread_local std::array<RoutineSeen, 16> t_routines_seen;

// The host's event wait: poll(2), restarted after a signal only when the wait has time left.
class HostWait : public EventWait {
public:
    void wait(std::vector<pollfd>& fds, int milliseconds) override
    {
        if (fds.empty()) {
            if (milliseconds < 0) return;
            struct timespec ts {
                milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L
            };
            nanosleep(&ts, nullptr);
            return;
        }
        ::poll(fds.data(), fds.size(), milliseconds);
    }
};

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
// - the serial device thread (SerialHardware) plays the wire: it alone reads and writes the line
//   of every UART the program has used, and looks at its carrier. It raises the 8259's
//   interrupt and wakes the main line, which takes it at its next wait; only when the main line
//   has not taken it within a short grace (at once on a paced line) does the device thread run
//   the handler itself, while the main line has interrupts enabled (Cpu::interrupt). Either way
//   handlers run one at a time and never while the main line has interrupts disabled. Cpu holds
//   those rules; SerialHardware only decides when its own thread steps in.
// The host's lines and terminal are used from the main line, except a UART's line, which is the
// device thread's from the program's first use of that UART on.
Machine::Machine(const MachineSettings& settings, MachineConnections connections)
    : m_number(++g_machines_made), m_settings(settings), m_heap(heap_start, settings.heap_size), m_display(std::move(connections.display)),
      m_display_opener(m_display ? nullptr : std::move(connections.open_display)),
      m_event_wait(std::move(connections.event_wait)), m_time_slice_release(connections.time_slice_release),
      m_termination_requested(std::move(connections.termination_requested)), m_lines(connections.lines),
      m_paced(connections.paced)
{
    m_program.parameters = std::move(connections.parameters);
    m_program.environment = std::move(connections.environment);
    m_program.current_directory = std::filesystem::current_path();
    m_host_wait = std::make_shared<HostWait>();
    if (!m_event_wait) m_event_wait = m_host_wait;
    m_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    install_bios(*this);
    m_fossil_driver = install_fossil_driver(*this);
    m_fossil_driver->set_handle_opener(std::move(connections.open_handle_line));
    // The settings' text is checked when the settings are parsed.
    m_voice_card = std::make_unique<VoiceCard>(parse_voice_result(m_settings.voice_result).value_or(0));
    m_serial_hardware = std::make_unique<SerialHardware>(SerialHardware::Wiring{
        .bus = m_io_bus,
        .cpu = m_cpu,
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
    });
    for (std::size_t i = 0; i < m_lines.size(); ++i)
        m_serial_hardware->plug(static_cast<int>(i), m_lines[i], m_paced[i]);
    m_serial_hardware->start();
    MachineScope scope(*this);
    crt_text_mode(video_segment() == 0xB000 ? TextModes::mono : TextModes::co80);
    if (m_display) sync_display();
}

Machine::~Machine()
{
    // Its thread runs handlers that use the rest of the machine.
    m_serial_hardware->stop();
    if (m_wake_fd >= 0) ::close(m_wake_fd);
}

bool Machine::plug_line(std::size_t index, std::shared_ptr<Line> line, bool paced, std::string label)
{
    if (!m_serial_hardware->plug(static_cast<int>(index), line, paced)) return false;
    m_lines[index] = std::move(line);
    m_paced[index] = paced;
    m_line_labels[index] = std::move(label);
    return true;
}

void Machine::finish_output()
{
    constexpr auto limit = std::chrono::seconds(1);
    m_serial_hardware->finish_transmission(limit);
}

void Machine::wake_main_line()
{
    const std::uint64_t one = 1;
    if (m_wake_fd >= 0) (void)!::write(m_wake_fd, &one, sizeof one);
}

std::uint16_t Machine::video_segment() const
{
    return (m_settings.video == Adapter::mda || m_settings.video == Adapter::ega_mono) ? 0xB000 : 0xB800;
}

FarPtr Machine::add_routine(std::uint16_t segment, Routine routine)
{
    std::lock_guard<std::mutex> lock(m_routines_lock);
    std::uint16_t& offset = m_next_offset[segment];
    const FarPtr address{segment, offset};
    offset = static_cast<std::uint16_t>(offset + 16);
    m_routines[address.linear()] = std::move(routine);
    return address;
}

FarPtr Machine::add_variable(std::uint16_t size)
{
    const std::uint32_t start = (m_next_variable + 1) & ~std::uint32_t{1}; // word aligned
    if (start + size > heap_start) run_error(RuntimeError::heap_overflow);
    m_next_variable = start + size;
    std::memset(m_memory.at(start, size), 0, size);
    return {data_segment, static_cast<std::uint16_t>(start - (std::uint32_t{data_segment} << 4))};
}

Machine::Routine* Machine::routine_at(FarPtr address)
{
    const std::uint32_t linear = address.linear();
    RoutineSeen& seen = t_routines_seen[(linear >> 4) % t_routines_seen.size()];
    if (seen.machine == m_number && seen.linear == linear) return seen.routine;
    std::lock_guard<std::mutex> lock(m_routines_lock);
    auto it = m_routines.find(linear);
    // An address without a routine is not kept: one may be added there later.
    if (it == m_routines.end()) return nullptr;
    seen = {m_number, linear, &it->second};
    return &it->second;
}

bool Machine::far_call_elsewhere(FarPtr address, Registers& regs)
{
    const auto it = m_loaded_images.find(address.linear());
    if (it == m_loaded_images.end() || !is_voice_driver_file(it->second)) return false;
    return m_voice_card->answer(m_memory, address, regs);
}

FarPtr Machine::procedure_address(void (*procedure)())
{
    auto it = m_procedures.find(procedure);
    if (it != m_procedures.end()) return it->second;
    const FarPtr address = add_routine(code_segment, [procedure](Registers&) { procedure(); });
    m_procedures[procedure] = address;
    return address;
}

Frame Machine::frame() const
{
    Frame f;
    f.rows = m_crt.rows;
    const std::size_t bytes = static_cast<std::size_t>(f.columns * f.rows * 2);
    const std::uint8_t* video = m_memory.at(std::uint32_t{video_segment()} << 4, bytes);
    f.cells.assign(video, video + bytes);
    f.cursor_column = m_crt.cursor_column;
    f.cursor_row = m_crt.cursor_row;
    f.cursor_visible = (m_crt.cursor_shape & 0x2000) == 0;
    return f;
}

void Machine::sync_display()
{
    for (const auto& hook : m_wait_hooks) hook();
    show_frame();
}

void Machine::note_unattached_port(std::size_t index)
{
    if (index >= m_unattached_noted.size() || m_unattached_noted[index] || m_lines[index]) return;
    m_unattached_noted[index] = true;
    const std::string com = "COM" + std::to_string(index + 1);
    write_standard_error(m_program.program_name + ": " + com + " has no line plugged in: set ECLA_" + com +
                         " (for example ECLA_" + com + "=stdio or ECLA_" + com + "=listen:2323)");
}

void Machine::settle_display()
{
    if (!m_display_opener) return;
    const DisplayOpener open = std::move(m_display_opener);
    m_display_opener = nullptr;
    m_display = open();
    if (m_display && m_kept_frame) m_display->present(*m_kept_frame);
    m_kept_frame.reset();
}

void Machine::show_frame()
{
    settle_display();
    if (!m_display) return;
    const std::size_t bytes = static_cast<std::size_t>(80 * m_crt.rows * 2);
    const std::uint8_t* video = m_memory.at(std::uint32_t{video_segment()} << 4, bytes);
    const bool visible = (m_crt.cursor_shape & 0x2000) == 0;
    if (m_last_frame.rows == m_crt.rows && m_last_frame.cells.size() == bytes &&
        std::memcmp(m_last_frame.cells.data(), video, bytes) == 0 &&
        m_last_frame.cursor_column == m_crt.cursor_column && m_last_frame.cursor_row == m_crt.cursor_row &&
        m_last_frame.cursor_visible == visible)
        return;
    m_last_frame = frame();
    m_display->present(m_last_frame);
}

void Machine::end_program_screen()
{
    sync_display();
    if (m_display) m_display->program_ended();
}

void Machine::beep()
{
    settle_display();
    if (m_display) m_display->beep();
}

std::int64_t Machine::clock_us() const
{
    if (m_manual_clock) return std::int64_t{m_manual_ms} * 1000;
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Machine::use_manual_clock(std::uint32_t milliseconds_since_midnight)
{
    m_manual_clock = true;
    m_manual_ms = milliseconds_since_midnight;
}

TimeOfDay Machine::time_of_day() const
{
    std::uint32_t ms;
    if (m_manual_clock) {
        ms = m_manual_ms % (24u * 3600u * 1000u);
    } else {
        // The kernel's coarse clock, kept a tick (a few milliseconds) behind at worst, reads
        // without going to the hardware: a DOS time of day counts in ticks of 55 ms anyway.
        timespec coarse{};
        clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
        const std::time_t t = coarse.tv_sec;
        // A polling program asks many times a second; the local time of day is worked out once
        // a second (a change of the zone's offset shows from the next second on).
        // Kept as one word (the second, shifted, and its seconds of the day) for any thread to read.
        constexpr int day_bits = 17;
        std::int64_t known = m_local_second.load(std::memory_order_relaxed);
        if (known >> day_bits != static_cast<std::int64_t>(t)) {
            std::tm local{};
            localtime_r(&t, &local);
            known =
                static_cast<std::int64_t>(t) << day_bits | (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
            m_local_second.store(known, std::memory_order_relaxed);
        }
        const std::int64_t seconds_of_day = known & ((std::int64_t{1} << day_bits) - 1);
        const auto sub = coarse.tv_nsec / 1'000'000;
        ms = static_cast<std::uint32_t>(seconds_of_day * 1000 + sub);
    }
    TimeOfDay t;
    t.hour = static_cast<std::uint16_t>(ms / 3600000);
    t.minute = static_cast<std::uint16_t>(ms / 60000 % 60);
    t.second = static_cast<std::uint16_t>(ms / 1000 % 60);
    t.hundredths = static_cast<std::uint16_t>(ms / 10 % 100);
    return t;
}

void Machine::poll_keyboard()
{
    if (!m_display) return;
    std::string keys;
    m_display->read_keys(keys);
    for (char c : keys) m_keyboard.push_back(static_cast<std::uint8_t>(c));
}

bool Machine::local_key_waiting()
{
    // Like DOS's break check at a keyboard status call: a program busy with a caller who never
    // stops typing still ends when asked.
    check_termination();
    poll_keyboard();
    return !m_keyboard.empty();
}

bool Machine::input_waiting()
{
    bool waiting = local_key_waiting();
    for (const InputSource& s : m_sources)
        if (!waiting && s.input_waiting && s.input_waiting()) waiting = true;
    return waiting;
}

void Machine::check_termination()
{
    if (m_termination_taken || !termination_requested()) return;
    m_termination_taken = true;
    halt(0);
}

int Machine::ms_to_next_second() const
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms =
        m_manual_clock ? std::int64_t{m_manual_ms} : std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return static_cast<int>(1000 - ms % 1000);
}

void Machine::release_time_slice()
{
    check_termination();
    // Giving up the slice is where a raised device interrupt gets its turn.
    m_cpu.take_pending_interrupt();
    if (!m_time_slice_release || input_waiting()) {
        // An idle pass is where held-back output leaves, whether or not the pass waits.
        for (const auto& hook : m_wait_hooks) hook();
        return;
    }
    wait_for_event(ms_to_next_second());
}

void Machine::wait_for_descriptor(int fd, short events)
{
    const pollfd watched{fd, events, 0};
    wait(-1, WakeOn::interrupts, &watched, nullptr);
}

void Machine::wait_for_event(int milliseconds, WakeOn wake_on) { wait(milliseconds, wake_on, nullptr, nullptr); }

void Machine::halt_processor()
{
    // What HLT waits for is an interrupt, so nothing a script plays as the caller's next step.
    wait(timer_tick_ms, WakeOn::interrupts, nullptr, m_host_wait.get());
}

void Machine::wait(int milliseconds, WakeOn wake_on, const pollfd* watched, EventWait* event_wait)
{
    // A termination request (the BBS or the system ending the door) ends the run at a wait.
    check_termination();
    // What a device has raised is taken before the wait, as a halted CPU would take it at once.
    if (m_cpu.take_pending_interrupt()) return;
    sync_display();
    for (const auto& deadline : m_wait_deadlines)
        if (const int due = deadline(); due >= 0 && (milliseconds < 0 || due < milliseconds)) milliseconds = due;
    std::vector<pollfd> fds;
    if (m_wake_fd >= 0) fds.push_back({m_wake_fd, POLLIN, 0});
    if (watched) fds.push_back(*watched);
    if (wake_on == WakeOn::input) {
        if (m_display && m_display->input_fd() >= 0) fds.push_back({m_display->input_fd(), POLLIN, 0});
        for (const InputSource& s : m_sources) {
            // A source that reads nothing until its peer reads must not make the wait return at once.
            if (s.held_for_output && s.held_for_output()) {
                if (s.out_fd >= 0) fds.push_back({s.out_fd, POLLOUT, 0});
            } else if (s.fd >= 0) {
                fds.push_back({s.fd, POLLIN, 0});
            }
        }
    }
    EventWait& how = event_wait ? *event_wait : *m_event_wait;
    how.wait(fds, milliseconds);
    // Read only once it rang: a script's step polls nothing, and a later wait sees the ring.
    std::uint64_t count = 0;
    if (m_wake_fd >= 0 && (fds.front().revents & POLLIN)) (void)!::read(m_wake_fd, &count, sizeof count);
    check_termination();
    poll_keyboard();
    // A device that woke the wait has its interrupt taken now.
    m_cpu.take_pending_interrupt();
}

} // namespace pc
