#include "pc/machine/machine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "pc/dos/crt.h"
#include "pc/firmware/fossil_driver.h"
#include "pc/dos/interrupts.h"
#include "pc/hardware/serial_hardware.h"

namespace pc {

namespace {

Machine* g_machine = nullptr;
thread_local Machine* t_thread_machine = nullptr;

bool has_ega_bios(Adapter a) { return a == Adapter::vga || a == Adapter::ega || a == Adapter::ega_mono; }

} // namespace

Machine& machine() { return t_thread_machine ? *t_thread_machine : *g_machine; }
void set_thread_machine(Machine* m) { t_thread_machine = m; }

MachineScope::MachineScope(Machine& m) : m_previous(g_machine) { g_machine = &m; }
MachineScope::~MachineScope() { g_machine = m_previous; }

Machine::Machine(MachineSettings settings)
    : heap(heap_start, settings.heap_size), m_settings(std::move(settings)), m_directory(std::filesystem::current_path())
{
    m_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    install_bios();
    install_fossil_driver(*this);
    MachineScope scope(*this);
    crt_text_mode(video_segment() == 0xB000 ? TextModes::mono : TextModes::co80);
}

Machine::~Machine()
{
    // Its thread runs handlers that use the rest of the machine.
    if (serial_hardware) serial_hardware->stop();
    if (m_wake_fd >= 0) ::close(m_wake_fd);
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

void Machine::install_bios()
{
    const Adapter adapter = m_settings.video;
    const FarPtr video = add_routine(rom_segment, [this, adapter](Registers& r) {
        switch (r.ah()) {
        case 0x01: crt.cursor_shape = r.cx; break;
        case 0x02:
            crt.cursor_row = r.dh();
            crt.cursor_column = r.dl();
            break;
        case 0x03:
            r.cx = crt.cursor_shape;
            r.set_dh(static_cast<std::uint8_t>(crt.cursor_row));
            r.set_dl(static_cast<std::uint8_t>(crt.cursor_column));
            break;
        case 0x0F:
            r.set_al(static_cast<std::uint8_t>(crt.mode & 0xFF));
            r.set_ah(80);
            break;
        case 0x11:
            if (r.al() == 0x30 && has_ega_bios(adapter)) {
                const bool small_font = (crt.mode & TextModes::font8x8) != 0;
                r.cx = small_font ? 8 : (adapter == Adapter::vga ? 16 : 14);
                r.set_dl(static_cast<std::uint8_t>(crt.rows - 1));
                r.es = 0xC000;
                r.bp = 0;
            }
            break;
        case 0x12:
            if (r.bl() == 0x10 && has_ega_bios(adapter)) {
                r.set_bh(adapter == Adapter::ega_mono ? 1 : 0);
                r.set_bl(3); // 256 KiB of video memory
                r.cx = 0x0009;
            }
            break;
        default: break;
        }
    });
    const FarPtr equipment = add_routine(rom_segment, [adapter](Registers& r) {
        const bool mono = adapter == Adapter::mda || adapter == Adapter::ega_mono;
        r.ax = static_cast<std::uint16_t>(0x0E01 | (mono ? 0x30 : 0x20)); // 4 serial ports, floppy, video mode bits
    });
    MachineScope scope(*this);
    set_int_vec(0x10, video);
    set_int_vec(0x11, equipment);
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
    std::memset(memory.at(start, size), 0, size);
    return {data_segment, static_cast<std::uint16_t>(start - (std::uint32_t{data_segment} << 4))};
}

Machine::Routine* Machine::routine_at(FarPtr address)
{
    std::lock_guard<std::mutex> lock(m_routines_lock);
    auto it = m_routines.find(address.linear());
    return it == m_routines.end() ? nullptr : &it->second;
}

void Machine::set_display(std::unique_ptr<Display> display)
{
    m_display = std::move(display);
    m_last_frame = Frame{};
    sync_display();
}

Frame Machine::frame()
{
    Frame f;
    f.rows = crt.rows;
    const std::size_t bytes = static_cast<std::size_t>(f.columns * f.rows * 2);
    const std::uint8_t* video = memory.at(std::uint32_t{video_segment()} << 4, bytes);
    f.cells.assign(video, video + bytes);
    f.cursor_column = crt.cursor_column;
    f.cursor_row = crt.cursor_row;
    f.cursor_visible = (crt.cursor_shape & 0x2000) == 0;
    return f;
}

void Machine::sync_display()
{
    for (const auto& hook : wait_hooks) hook();
    show_frame();
}

void Machine::note_unattached_port(std::size_t index)
{
    if (index >= m_unattached_noted.size() || m_unattached_noted[index] || lines[index]) return;
    m_unattached_noted[index] = true;
    const std::string com = "COM" + std::to_string(index + 1);
    standard_error.push_back(program_name + ": " + com + " has no line plugged in: set ECLA_" + com +
                             " (for example ECLA_" + com + "=stdio or ECLA_" + com + "=listen:2323)");
}

void Machine::show_frame()
{
    if (!m_display) return;
    const std::size_t bytes = static_cast<std::size_t>(80 * crt.rows * 2);
    const std::uint8_t* video = memory.at(std::uint32_t{video_segment()} << 4, bytes);
    const bool visible = (crt.cursor_shape & 0x2000) == 0;
    if (m_last_frame.rows == crt.rows && m_last_frame.cells.size() == bytes &&
        std::memcmp(m_last_frame.cells.data(), video, bytes) == 0 && m_last_frame.cursor_column == crt.cursor_column &&
        m_last_frame.cursor_row == crt.cursor_row && m_last_frame.cursor_visible == visible)
        return;
    m_last_frame = frame();
    m_display->present(m_last_frame);
}

void Machine::beep()
{
    ++bell_count;
    if (m_display) m_display->beep();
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
        const auto now = std::chrono::system_clock::now();
        const std::time_t t = std::chrono::system_clock::to_time_t(now);
        std::tm local{};
        localtime_r(&t, &local);
        const auto sub = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        ms = static_cast<std::uint32_t>((local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * 1000 + sub);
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
    for (char c : keys) keyboard.push_back(static_cast<std::uint8_t>(c));
}

bool Machine::local_key_waiting()
{
    poll_keyboard();
    return !keyboard.empty();
}

bool Machine::input_waiting()
{
    bool waiting = local_key_waiting();
    for (const InputSource& s : m_sources)
        if (!waiting && s.input_waiting && s.input_waiting()) waiting = true;
    if (waiting) m_last_activity = std::chrono::steady_clock::now();
    return waiting;
}

int Machine::idle_slice_ms()
{
    constexpr auto settled = std::chrono::milliseconds(200);
    return std::chrono::steady_clock::now() - m_last_activity < settled ? 1 : 10;
}

void Machine::idle(int milliseconds)
{
    // A termination request (the BBS or the system ending the door) ends the run at a wait.
    if (termination_requested()) halt(0);
    // What a device has raised is taken before the wait, as a halted CPU would take it at once.
    if (cpu.take_pending_interrupt()) return;
    sync_display();
    std::vector<pollfd> fds;
    if (m_wake_fd >= 0) fds.push_back({m_wake_fd, POLLIN, 0});
    if (m_display && m_display->input_fd() >= 0) fds.push_back({m_display->input_fd(), POLLIN, 0});
    for (const InputSource& s : m_sources)
        if (s.fd >= 0) fds.push_back({s.fd, POLLIN, 0});
    if (fds.empty()) {
        struct timespec ts{0, static_cast<long>(milliseconds) * 1000000L};
        nanosleep(&ts, nullptr);
    } else {
        ::poll(fds.data(), fds.size(), milliseconds);
        std::uint64_t count = 0;
        if (m_wake_fd >= 0) (void)!::read(m_wake_fd, &count, sizeof count);
    }
    poll_keyboard();
    // A device that woke the wait has its interrupt taken now.
    cpu.take_pending_interrupt();
}

} // namespace pc
