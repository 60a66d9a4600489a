#include "pc/firmware/fossil_driver.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "pc/dos/interrupts.h"
#include "pc/dos/runtime.h"
#include "pc/firmware/serial_service.h"
#include "pc/hardware/line.h"
#include "pc/hardware/serial_hardware.h"
#include "pc/machine/machine.h"

namespace pc {

namespace {

namespace Function = SerialService::Function;

// Line status (AH).
constexpr std::uint8_t status_data_ready = SerialService::LineStatus::data_ready;
constexpr std::uint8_t status_room = SerialService::LineStatus::room;
constexpr std::uint8_t status_empty = SerialService::LineStatus::empty;
constexpr std::uint8_t status_timeout = SerialService::LineStatus::timeout;
// Modem status (AL).
constexpr std::uint8_t modem_carrier = SerialService::ModemStatus::carrier;
constexpr std::uint8_t modem_dsr_cts = SerialService::ModemStatus::dsr_cts;
constexpr std::uint8_t fossil_always_set = SerialService::ModemStatus::always_set;

constexpr std::uint8_t rate_code(std::uint8_t line_code) { return static_cast<std::uint8_t>(line_code >> 5); }

// Rates by the code in bits 7 to 5: the FOSSIL puts 19200 and 38400 where the BIOS has 110 and 150.
constexpr std::array<std::uint32_t, 8> fossil_rates{19200, 38400, 300, 600, 1200, 2400, 4800, 9600};
constexpr std::array<std::uint32_t, 8> bios_rates{110, 150, 300, 600, 1200, 2400, 4800, 9600};

// Passes an idle wait would run before the BIOS gives up on a character (about a second).
constexpr int bios_receive_passes = 1000;
// How much of what the caller has already sent a purge of the input throws away at most.
constexpr std::size_t purge_limit = 64 * 1024;

constexpr char driver_name[] = "ecla FOSSIL";
static_assert(sizeof driver_name <= 16, "the name lives in one 16-byte ROM slot");

// The FOSSIL driver information record of function 1Bh.
constexpr std::size_t info_size = 19;

void put16(std::uint8_t* p, std::size_t at, std::size_t v)
{
    p[at] = static_cast<std::uint8_t>(v);
    p[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

} // namespace

FossilDriver::FossilDriver(Machine& machine) : m_machine(machine), m_fossil(machine.settings().fossil) {}

FossilDriver::~FossilDriver()
{
    for (std::size_t i = 0; i < m_ports.size(); ++i)
        if (m_ports[i].line == m_machine.lines().line(i)) send_all(m_ports[i]);
}

void FossilDriver::flush_all()
{
    for (std::size_t i = 0; i < m_ports.size(); ++i) {
        Port& p = m_ports[i];
        // A line unplugged since the port last used it may be gone.
        if (p.line != m_machine.lines().line(i)) continue;
        flush(p);
    }
}

int FossilDriver::ms_to_next_output() const
{
    int soonest = -1;
    const std::int64_t now = m_machine.clock().elapsed_us();
    for (std::size_t i = 0; i < m_ports.size(); ++i) {
        const Port& p = m_ports[i];
        if (!p.paced || p.tx_count == 0 || p.line != m_machine.lines().line(i)) continue;
        const auto ms = static_cast<int>(std::max<std::int64_t>(0, (p.next_due_us - now + 999) / 1000));
        if (soonest < 0 || ms < soonest) soonest = ms;
    }
    return soonest;
}

int FossilDriver::ms_to_line_deadline() const
{
    int soonest = ms_to_next_output();
    for (std::size_t i = 0; i < m_ports.size(); ++i) {
        const Port& p = m_ports[i];
        if (!p.in_use || !p.line || p.line != m_machine.lines().line(i) || !p.carrier) continue;
        if (!p.line->carrier_shows_on_poll_fd() && (soonest < 0 || carrier_look_ms < soonest))
            soonest = carrier_look_ms;
    }
    return soonest;
}

FossilDriver::Port* FossilDriver::port_for(std::uint16_t dx)
{
    if (dx >= m_ports.size()) return nullptr;
    // The driver drives a port from the first call naming it on, unless the program's own UART
    // code has it.
    PortBoard& board = m_machine.hardware().port_board();
    if (!board.claim(dx, PortDriver::fossil))
        run_error(RuntimeError::hardware_failure, PortBoard::refusal(dx, PortDriver::fossil, board.driver(dx)));
    Port& p = m_ports[dx];
    if (!p.in_use || p.line != m_machine.lines().line(dx)) bind(p, dx);
    return &p;
}

void FossilDriver::bind(Port& p, std::size_t index)
{
    Line* line = m_machine.lines().line(index);
    p.in_use = true;
    p.line = line;
    p.rx_begin = p.rx_end = 0;
    p.tx_count = 0;
    p.paced = m_machine.lines().paced(index);
    p.carrier = line && line->carrier();
    if (!line) return;
    // Registered on first use only: a line that nothing reads through INT 14h must not wake the idle wait.
    const auto plugged = [this, &p, index, line] { return m_machine.lines().line(index) == line && p.line == line; };
    m_machine.events().add_input_source(
        {.fd = line->poll_fd(),
         .input_waiting = [&p, line, plugged] { return plugged() && (p.rx_count() > 0 || line->input_waiting()); },
         .held_for_output = [&p, line, plugged] { return plugged() && p.rx_count() == 0 && line->input_held(); },
         .out_fd = line->output_fd()});
}

void FossilDriver::fill(Port& p)
{
    if (!p.line) return;
    if (p.rx_begin > 0) {
        std::memmove(p.rx.data(), p.rx.data() + p.rx_begin, p.rx_count());
        p.rx_end -= p.rx_begin;
        p.rx_begin = 0;
    }
    // A full buffer leaves the rest with the line: a flood never grows memory.
    const std::size_t room = p.rx.size() - p.rx_end;
    if (room > 0) p.rx_end += p.line->read(p.rx.data() + p.rx_end, room);
}

std::uint8_t FossilDriver::take(Port& p)
{
    const std::uint8_t b = p.rx[p.rx_begin++];
    if (p.rx_begin == p.rx_end) p.rx_begin = p.rx_end = 0;
    return b;
}

void FossilDriver::queue(Port& p, std::uint8_t b)
{
    if (!p.line) return;
    // On a paced line the first byte of a burst leaves once the wire is free.
    if (p.paced && p.tx_count == 0) p.next_due_us = std::max(p.next_due_us, m_machine.clock().elapsed_us());
    p.tx[p.tx_count++] = b;
    if (p.tx_count < p.tx.size()) return;
    if (p.paced) drain(p, p.tx.size() - 1);
    else flush(p);
}

std::int64_t FossilDriver::byte_time_us(const Port& p) const
{
    const auto& rates = m_fossil ? fossil_rates : bios_rates;
    // Start bit, eight data bits, stop bit.
    return 10'000'000 / rates[rate_code(p.line_code)];
}

void FossilDriver::send(Port& p, std::size_t n)
{
    if (n == 0) return;
    if (p.line) p.line->write(p.tx.data(), n);
    std::memmove(p.tx.data(), p.tx.data() + n, p.tx_count - n);
    p.tx_count -= n;
}

void FossilDriver::flush(Port& p)
{
    if (!p.paced) {
        send_all(p);
        return;
    }
    const std::int64_t now = m_machine.clock().elapsed_us();
    std::size_t due = 0;
    for (; due < p.tx_count && p.next_due_us <= now; ++due) p.next_due_us += byte_time_us(p);
    send(p, due);
}

void FossilDriver::send_all(Port& p) { send(p, p.tx_count); }

void FossilDriver::drain(Port& p, std::size_t left)
{
    flush(p);
    // What a paced line has not sent yet leaves at its rate, for as long as a caller is there to take it.
    while (p.paced && p.tx_count > left && p.line && p.line->carrier()) {
        m_machine.events().wait_for_event(std::max(1, ms_to_next_output()), WakeOn::interrupts);
        flush(p);
    }
    if (p.tx_count > left) send(p, p.tx_count - left);
}

// Output held back leaves at the wait itself (the machine's wait hook), not when a byte is there.
bool FossilDriver::wait_for_input(Port& p, bool bounded)
{
    for (int pass = 0;; ++pass) {
        if (p.rx_count() == 0) fill(p);
        if (p.rx_count() > 0) return true;
        if (!p.line || !p.line->carrier()) return false;
        if (bounded && pass >= bios_receive_passes) return false;
        // A line that wakes the wait when input comes or the carrier goes needs no timer.
        m_machine.events().wait_for_event(p.line->poll_fd() >= 0 && !bounded ? 1000 : 1);
    }
}

// A status call looks at the line without pushing held output out: what the program writes
// between two waits leaves in one write.
void FossilDriver::refresh(Port& p)
{
    if (p.rx_count() == 0) fill(p);
    p.carrier = p.line && p.line->carrier();
}

std::uint16_t FossilDriver::status(const Port& p) const
{
    std::uint8_t line = status_room;
    if (p.rx_count() > 0) line |= status_data_ready;
    if (p.tx_count == 0) line |= status_empty;
    std::uint8_t modem = p.carrier ? modem_carrier : 0;
    if (m_fossil) modem |= fossil_always_set;
    else if (p.line) modem |= modem_dsr_cts;
    return Registers::pair(line, modem);
}

void FossilDriver::set_speed(Port& p, std::uint8_t code)
{
    p.line_code = code;
    const auto& rates = m_fossil ? fossil_rates : bios_rates;
    if (p.line) p.line->set_speed(rates[rate_code(code)]);
}

void FossilDriver::service(Registers& r)
{
    if (r.ah() == Function::take_over_handle) {
        plug_in_handle(r);
        return;
    }
    Port* p = port_for(r.dx);
    if (!p) {
        // No such port: nothing there, and no SerialService::signature.
        if (r.ah() == Function::status) r.ax = 0;
        else if (r.ah() == Function::transmit || r.ah() == Function::receive) r.set_ah(status_timeout);
        return;
    }
    if (service_serial(*p, r)) return;
    if (m_fossil) {
        service_fossil(*p, r);
    } else {
        // A plain BIOS knows nothing more and leaves the registers as they are; its output has
        // gone out byte by byte, so none is held back past the call.
        flush(*p);
    }
}

bool FossilDriver::service_serial(Port& p, Registers& r)
{
    switch (r.ah()) {
    case Function::set_speed:
        drain(p);
        set_speed(p, r.al());
        refresh(p);
        r.ax = status(p);
        return true;
    case Function::transmit:
        queue(p, r.al());
        // The BIOS answers with the line status alone, a timeout when nothing is there.
        if (m_fossil) r.ax = status(p);
        else r.set_ah(p.line ? static_cast<std::uint8_t>(status(p) >> 8) : status_timeout);
        return true;
    case Function::receive:
        // The BIOS gives up after about a second; the FOSSIL waits for as long as the carrier holds.
        if (wait_for_input(p, !m_fossil)) r.ax = take(p);
        else r.ax = Registers::pair(status_timeout, 0);
        return true;
    case Function::status:
        refresh(p);
        r.ax = status(p);
        return true;
    default: return false;
    }
}

void FossilDriver::service_fossil(Port& p, Registers& r)
{
    switch (r.ah()) {
    case Function::initialise:
        if (p.line) p.line->set_dtr(true);
        else m_machine.note_unattached_port(r.dx);
        r.ax = SerialService::signature;
        r.bx = Registers::pair(revision, max_function);
        break;
    case Function::deinitialise: drain(p); break;
    case Function::set_dtr:
        if (p.line) p.line->set_dtr(r.al() != 0);
        break;
    case Function::flush_output:
        drain(p);
        if (p.line) p.line->flush();
        break;
    case Function::purge_output: p.tx_count = 0; break;
    case Function::purge_input: purge_input(p); break;
    case Function::transmit_no_wait:
        // A paced line's full buffer refuses the byte rather than wait for the line.
        if (p.paced && p.tx_count + 1 >= p.tx.size()) flush(p);
        if (p.paced && p.tx_count + 1 >= p.tx.size()) {
            r.ax = 0;
            break;
        }
        queue(p, r.al());
        r.ax = p.line ? 1 : 0;
        break;
    case Function::peek:
        if (p.rx_count() == 0) fill(p);
        r.ax = p.rx_count() > 0 ? p.rx[p.rx_begin] : 0xFFFF;
        break;
    case Function::flow_control: break;
    case Function::read_block: {
        if (p.rx_count() < r.cx) fill(p);
        const std::size_t n = std::min<std::size_t>(r.cx, p.rx_count());
        if (n > 0) std::memcpy(m_machine.hardware().memory().at(FarPtr{r.es, r.di}, n), p.rx.data() + p.rx_begin, n);
        for (std::size_t i = 0; i < n; ++i) take(p);
        r.ax = static_cast<std::uint16_t>(n);
        break;
    }
    case Function::write_block: {
        const std::size_t n = p.line ? r.cx : 0;
        const std::uint8_t* data = n > 0 ? m_machine.hardware().memory().at(FarPtr{r.es, r.di}, n) : nullptr;
        for (std::size_t i = 0; i < n; ++i) queue(p, data[i]);
        r.ax = static_cast<std::uint16_t>(n);
        break;
    }
    case Function::driver_info: driver_info(p, r); break;
    default: break;
    }
}

void FossilDriver::purge_input(Port& p)
{
    p.rx_begin = p.rx_end = 0;
    if (!p.line) return;
    // What the caller has sent so far would sit in a real driver's buffer: it goes too.
    for (std::size_t dropped = 0; dropped < purge_limit;) {
        const std::size_t n = p.line->read(p.rx.data(), p.rx.size());
        if (n == 0) break;
        dropped += n;
    }
}

void FossilDriver::driver_info(Port& p, Registers& r)
{
    std::array<std::uint8_t, info_size> info{};
    put16(info.data(), 0, info_size);
    info[2] = revision;
    put16(info.data(), 4, m_ident.offset);
    put16(info.data(), 6, m_ident.segment);
    put16(info.data(), 8, p.rx.size());
    put16(info.data(), 10, p.rx.size() - p.rx_count());
    put16(info.data(), 12, p.tx.size());
    put16(info.data(), 14, p.tx.size() - p.tx_count);
    info[16] = 80;
    info[17] = static_cast<std::uint8_t>(m_machine.dos().crt().rows);
    info[18] = p.line_code;
    const std::size_t n = std::min<std::size_t>(r.cx, info.size());
    if (n > 0) std::memcpy(m_machine.hardware().memory().at(FarPtr{r.es, r.di}, n), info.data(), n);
    r.ax = static_cast<std::uint16_t>(n);
}

void FossilDriver::plug_in_handle(Registers& r)
{
    if (r.dx >= m_ports.size()) {
        r.ax = SerialService::HandleResult::no_service;
        return;
    }
    const std::size_t index = r.dx;
    if (r.al() == SerialService::HandleRequest::ask_for_port_line) {
        r.ax = m_machine.lines().line(index) ? SerialService::HandleResult::port_has_line
                                             : SerialService::HandleResult::port_has_no_line;
        return;
    }
    // A line the machine's settings chose for the port (none included) wins over any handle.
    if (m_machine.lines().line(index) || m_machine.settings().com_given[index]) {
        r.ax = SerialService::HandleResult::port_has_line;
        return;
    }
    if (r.al() == SerialService::HandleRequest::standard_io) {
        std::shared_ptr<Line> line = m_open_standard_io ? m_open_standard_io() : nullptr;
        if (!line) {
            r.ax = SerialService::HandleResult::unusable;
            return;
        }
        r.ax = m_machine.plug_line(index, std::move(line), false, "stdio") ? SerialService::HandleResult::plugged_in
                                                                           : SerialService::HandleResult::port_has_line;
        return;
    }
    if (!m_open_handle) {
        r.ax = SerialService::HandleResult::no_service;
        return;
    }
    std::string error;
    std::shared_ptr<Line> line = m_open_handle(
        r.bx, r.al() == SerialService::HandleRequest::telnet ? HandleProtocol::telnet : HandleProtocol::plain, error);
    if (!line) {
        r.ax = SerialService::HandleResult::unusable;
        return;
    }
    const std::string label =
        "door32:fd:" + std::to_string(r.bx) + (r.al() == SerialService::HandleRequest::telnet ? ",telnet" : "");
    r.ax = m_machine.plug_line(index, std::move(line), false, label) ? SerialService::HandleResult::plugged_in
                                                                     : SerialService::HandleResult::port_has_line;
}

std::unique_ptr<FossilDriver> install_fossil_driver(Machine& machine)
{
    auto driver = std::make_unique<FossilDriver>(machine);
    FossilDriver* d = driver.get();
    d->set_entry(machine.hardware().add_routine(PcHardware::rom_segment, [d](Registers& r) { d->service(r); }));
    // A 16-byte ROM slot of its own holds the driver's name; a far call there returns at once.
    const FarPtr ident = machine.hardware().add_routine(PcHardware::rom_segment, [](Registers&) {});
    std::memcpy(machine.hardware().memory().at(ident, sizeof driver_name), driver_name, sizeof driver_name);
    d->set_ident(ident);
    machine.events().add_wait_hook([d] { d->flush_all(); });
    machine.events().add_wait_deadline([d] { return d->ms_to_line_deadline(); });
    MachineScope scope(machine);
    set_int_vec(0x14, d->entry());
    return driver;
}

} // namespace pc
