/*
 * Runs the PC's 8250 serial ports by interrupt. Each port has a receive and a transmit ring shared
 * between the main line and uart_isr: the handler fills the first and drains the second, while
 * uart_get and uart_put work the opposite ends with interrupts disabled. uart_init comes first, as
 * it gives the ports their addresses and IRQs. uart_open then allocates the rings and hooks the
 * interrupt, uart_set_line programs the rate and modem lines, and uart_close gives everything
 * back.
 */
#include "serial/uart_driver.h"

#include <algorithm>
#include <optional>

#include "pc/dos/interrupts.h"
#include "pc/dos/memory.h"
#include "pc/hardware/port_io.h"
#include "pc/hardware/uart8250_registers.h"

namespace ecla {

namespace {

struct PortTableEntry {
    std::uint16_t base;
    std::uint8_t irq;
};
// COM1 and COM3 share IRQ 4, COM2 and COM4 share IRQ 3, so a vector and its mask bit can belong to
// two open ports at once.
constexpr std::array<PortTableEntry, uart_port_count> port_table{{{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}}};

// UART registers, as offsets from the base address.
constexpr std::uint16_t reg_data = pc::UartReg::data;            // RBR/THR; divisor low byte under DLAB
constexpr std::uint16_t reg_ier = pc::UartReg::interrupt_enable; // divisor high byte under DLAB
constexpr std::uint16_t reg_iir = pc::UartReg::interrupt_id;
constexpr std::uint16_t reg_lcr = pc::UartReg::line_control;
constexpr std::uint16_t reg_mcr = pc::UartReg::modem_control;
constexpr std::uint16_t reg_lsr = pc::UartReg::line_status;
constexpr std::uint16_t reg_msr = pc::UartReg::modem_status;

constexpr std::uint8_t ier_received_data = pc::Ier::received_data;
constexpr std::uint8_t ier_thre = pc::Ier::thre;
constexpr std::uint8_t ier_line_status = pc::Ier::line_status;
constexpr std::uint8_t ier_modem_status = pc::Ier::modem_status;
// THRE is left out: it is switched on only when there is something to send.
constexpr std::uint8_t ier_open = ier_received_data | ier_line_status | ier_modem_status;

// This bit is set when nothing is pending, so a clear bit means work for the handler.
constexpr std::uint8_t iir_no_interrupt = pc::Iir::none;
constexpr std::uint8_t iir_id_bits = pc::Iir::id_bits;
constexpr std::uint8_t iir_line_status = pc::Iir::line_status;
constexpr std::uint8_t iir_received_data = pc::Iir::received_data;
constexpr std::uint8_t iir_fifo_timeout = pc::Iir::fifo_timeout;
constexpr std::uint8_t iir_thre = pc::Iir::thre;
constexpr std::uint8_t iir_modem_status = pc::Iir::modem_status;

constexpr std::uint8_t lcr_dlab = pc::Lcr::dlab;
constexpr std::uint8_t lcr_two_stop_bits = pc::Lcr::two_stop_bits;
constexpr std::uint8_t lcr_parity_odd = pc::Lcr::parity_enable;
constexpr std::uint8_t lcr_parity_even = pc::Lcr::parity_enable | pc::Lcr::even_parity;
constexpr std::uint8_t lcr_parity_mark = pc::Lcr::parity_enable | pc::Lcr::stick_parity;
constexpr std::uint8_t lcr_parity_space = pc::Lcr::parity_enable | pc::Lcr::even_parity | pc::Lcr::stick_parity;
constexpr std::uint8_t mcr_dtr = pc::Mcr::dtr, mcr_rts = pc::Mcr::rts, mcr_out2 = pc::Mcr::out2;
constexpr std::uint8_t lsr_data_ready = pc::Lsr::data_ready;
constexpr std::uint8_t msr_carrier_detect = pc::Msr::dcd;

constexpr std::uint16_t pic_command = 0x20;
constexpr std::uint16_t pic_mask = 0x21;
constexpr std::uint8_t pic_end_of_interrupt = 0x20;
// IRQ 4 arrives at vector 0x0C, IRQ 3 at 0x0B.
constexpr std::uint8_t irq_vector_base = 0x08;

constexpr std::int32_t lowest_rate = 50, highest_rate = 115200;

std::array<UartPort, uart_port_count> ports;
// Stands in for a port number out of range, so that uart_port can return a reference for any
// number.
UartPort no_port;
// Indexed by IRQ, not by port; an entry is filled while the driver holds that IRQ's vector.
std::array<std::optional<pc::FarPtr>, 16> saved_vectors;

bool valid(int port) { return port >= 1 && port <= uart_port_count; }
// The table entry of COM`port`; nullptr for a port the driver has no entry for.
UartPort* port_entry(int port) { return valid(port) ? &ports[static_cast<std::size_t>(port - 1)] : nullptr; }
// The same, only when the driver has the port open.
UartPort* open_port(int port)
{
    UartPort* p = port_entry(port);
    return p && p->is_open ? p : nullptr;
}
std::uint8_t irq_bit(std::uint8_t irq) { return static_cast<std::uint8_t>(1u << irq); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::uint8_t in(const UartPort& p, std::uint16_t reg) { return pc::inp(static_cast<std::uint16_t>(p.base + reg)); }
void out(const UartPort& p, std::uint16_t reg, std::uint8_t value)
{
    pc::outp(static_cast<std::uint16_t>(p.base + reg), value);
}

// The flags change by atomic read-modify-write, so the main line and the handler cannot undo each
// other's bits.
void set_status(UartPort& p, std::uint8_t bits) { p.status.fetch_or(bits); }
void clear_status(UartPort& p, std::uint8_t bits) { p.status.fetch_and(static_cast<std::uint8_t>(~bits)); }
bool has_status(const UartPort& p, std::uint8_t bits) { return (p.status.load() & bits) != 0; }

// Reads the registers whose reading clears a pending condition; gives the byte the receiver
// held, if it held one.
std::optional<std::uint8_t> clear_uart(const UartPort& p)
{
    (void)in(p, reg_msr);
    // The line status is read before the data register, because reading the data clears the
    // data-ready bit.
    const bool data_ready = (in(p, reg_lsr) & lsr_data_ready) != 0;
    const std::uint8_t byte = in(p, reg_data);
    (void)in(p, reg_iir);
    if (!data_ready) return std::nullopt;
    return byte;
}

bool irq_used_by_other_open_port(const UartPort& p)
{
    for (const UartPort& other : ports)
        if (&other != &p && other.is_open && other.irq == p.irq) return true;
    return false;
}

std::uint16_t advanced(std::uint16_t index, std::uint16_t size)
{
    // Wraps to 0 at the end of the ring: with size 256, 254 gives 255 and 255 gives 0. The sum is
    // wider than 16 bits, so 65535 + 1 does not overflow.
    return static_cast<std::uint16_t>(index + 1u >= size ? 0 : index + 1u);
}

// Stores at the advanced head; true when the ring is now full.
bool ring_put(pc::FarPtr buffer, std::uint16_t size, std::uint16_t& head, std::uint16_t tail, std::uint8_t b)
{
    // Head is the slot last written and tail the slot last read. With size 4 and both at 0, bytes
    // go to slots 1, 2, 3 and 0; the fourth makes head equal tail. Equal indexes therefore mean
    // either full or empty, and only the status flags tell which, so callers must check them first
    // and update them afterwards.
    head = advanced(head, size);
    // Normalizing the sum keeps the offset below 16, so a ring may cross a 64 KiB offset boundary.
    pc::poke(pc::FarPtr::normalized(buffer.linear() + head), b);
    return head == tail;
}

// Takes from the advanced tail; `now_empty` tells whether the ring is empty afterwards.
std::uint8_t ring_take(pc::FarPtr buffer, std::uint16_t size, std::uint16_t head, std::uint16_t& tail, bool& now_empty)
{
    // The caller has made sure that the ring is not empty; otherwise this would step past head and
    // return a stale byte.
    tail = advanced(tail, size);
    now_empty = head == tail;
    return pc::peek(pc::FarPtr::normalized(buffer.linear() + tail));
}

void set_ier_bits(const UartPort& p, std::uint8_t bits)
{
    // Read, change and write back is not atomic: callers are the handler itself or main-line code
    // with interrupts disabled.
    out(p, reg_ier, static_cast<std::uint8_t>(in(p, reg_ier) | bits));
}
void clear_ier_bits(const UartPort& p, std::uint8_t bits)
{
    out(p, reg_ier, static_cast<std::uint8_t>(in(p, reg_ier) & ~bits));
}

// Rewriting THRE off and on makes an 8250 raise it again if the holding register is empty: the
// THRE interrupt some parts lose while another source is served.
void rearm_thre(const UartPort& p)
{
    const std::uint8_t ier = in(p, reg_ier);
    out(p, reg_ier, static_cast<std::uint8_t>(ier & ~ier_thre));
    // The old value goes back unchanged, so a port with THRE off keeps it off.
    out(p, reg_ier, ier);
}

void purge_receive(UartPort& p)
{
    p.rx_head = p.rx_tail = 0;
    clear_status(p, UartStatus::rx_full);
    set_status(p, UartStatus::rx_empty);
    // Also discards the byte the receiver holds, which would otherwise land in the emptied ring.
    clear_uart(p);
}

void purge_transmit(UartPort& p)
{
    p.tx_head = p.tx_tail = 0;
    clear_status(p, UartStatus::tx_full);
    // Only the ring is emptied; a byte already handed to the UART still goes out.
    set_status(p, UartStatus::tx_empty);
    (void)in(p, reg_iir);
    (void)in(p, reg_msr);
    (void)in(p, reg_lsr);
}

// The main line's purge, with interrupts already disabled.
void purge(UartPort& p, char which)
{
    which = upper(which);
    if (which == 'I' || which == 'B') purge_receive(p);
    if (which == 'O' || which == 'B') purge_transmit(p);
}

void handle_modem_status(UartPort& p)
{
    (void)in(p, reg_msr);
    // Makes the THRE enable bit follow the ring: on while bytes wait, off when it is empty.
    // handle_thre ends here for the same reason.
    if (has_status(p, UartStatus::tx_empty)) clear_ier_bits(p, ier_thre);
    else set_ier_bits(p, ier_thre);
}

// Stores a received byte in the receive ring; a full ring drops it.
void store_received(UartPort& p, std::uint8_t b)
{
    // Cleared even when the byte is dropped, since a full ring is not empty.
    clear_status(p, UartStatus::rx_empty);
    if (!has_status(p, UartStatus::rx_full)) {
        if (ring_put(p.rx_buffer, p.rx_size, p.rx_head, p.rx_tail, b)) set_status(p, UartStatus::rx_full);
    }
}

void handle_received_data(UartPort& p)
{
    // The data register is read even when the ring is full: the read is what clears the interrupt,
    // and without it uart_isr would find the same source pending forever.
    store_received(p, in(p, reg_data));
    rearm_thre(p);
}

void handle_thre(UartPort& p)
{
    // One byte leaves per interrupt. Taking the last one marks the ring empty, and the call below
    // then turns THRE off until uart_put has more.
    if (!has_status(p, UartStatus::tx_empty)) {
        bool now_empty = false;
        const std::uint8_t b = ring_take(p.tx_buffer, p.tx_size, p.tx_head, p.tx_tail, now_empty);
        out(p, reg_data, b);
        if (now_empty) set_status(p, UartStatus::tx_empty);
    }
    // Room is certain here: a byte was just taken or the ring was already empty.
    clear_status(p, UartStatus::tx_full);
    handle_modem_status(p);
}

void handle_interrupt(UartPort& p, std::uint8_t iir)
{
    switch (iir & iir_id_bits) {
    case iir_line_status:
        (void)in(p, reg_lsr);
        rearm_thre(p);
        break;
    case iir_received_data:
    case iir_fifo_timeout: handle_received_data(p); break;
    case iir_thre: handle_thre(p); break;
    case iir_modem_status: handle_modem_status(p); break;
    default:
        // No 8250 reports this; reading every source's register clears whatever it means.
        (void)in(p, reg_lsr);
        (void)in(p, reg_msr);
        (void)in(p, reg_data);
        break;
    }
}

} // namespace

UartPort& uart_port(int port)
{
    UartPort* p = port_entry(port);
    return p ? *p : no_port;
}

void uart_init()
{
    // Forgets rings and saved vectors without freeing or restoring them, so this belongs at
    // start-up, before any port is open.
    for (std::size_t i = 0; i < ports.size(); ++i) {
        UartPort& p = ports[i];
        p.base = port_table[i].base;
        p.irq = port_table[i].irq;
        p.is_open = false;
        p.rx_buffer = p.tx_buffer = pc::FarPtr{};
        p.rx_size = p.tx_size = 0;
        p.rx_head = p.rx_tail = p.tx_head = p.tx_tail = 0;
        p.status.store(UartStatus::rx_empty | UartStatus::tx_empty);
        p.saved_ier = 0;
    }
    saved_vectors.fill(std::nullopt);
}

bool uart_open(int port, std::uint16_t rx_size, std::uint16_t tx_size)
{
    UartPort* entry = port_entry(port);
    if (!entry) return false;
    UartPort& p = *entry;
    // A ring of no bytes has nowhere to store the byte it takes.
    if (p.is_open || rx_size == 0 || tx_size == 0) return false;
    // Taken before the hardware is touched, so that running out of heap leaves no handler behind.
    const pc::FarPtr rx_buffer = pc::get_mem(rx_size);
    const pc::FarPtr tx_buffer = pc::get_mem(tx_size);

    // Interrupts stay off until is_open is set. The handler skips a port that is not open, so an
    // interrupt let in earlier would be ended without being served.
    pc::disable();
    p.saved_ier = in(p, reg_ier);
    out(p, reg_ier, ier_open);
    // A byte the line delivered while the port was closed (the sysop's shell) is the caller's and
    // goes into the new ring first.
    const std::optional<std::uint8_t> waiting_byte = clear_uart(p);
    // Only the first open port on an IRQ hooks it. A second one would save uart_isr itself as the
    // old vector, and closing could no longer restore the real one.
    if (!irq_used_by_other_open_port(p)) {
        const std::uint8_t vector = static_cast<std::uint8_t>(irq_vector_base + p.irq);
        saved_vectors[p.irq] = pc::get_int_vec(vector);
        pc::set_int_vec(vector, pc::procedure_address(uart_isr));
        // A clear mask bit lets the IRQ through: for IRQ 4 bit 0x10 is cleared and the others stay
        // as they were.
        pc::outp(pic_mask, static_cast<std::uint8_t>(pc::inp(pic_mask) & ~irq_bit(p.irq)));
        (void)pc::inp(pic_mask);
    }
    p.rx_size = rx_size;
    p.tx_size = tx_size;
    p.rx_buffer = rx_buffer;
    p.tx_buffer = tx_buffer;
    p.rx_head = p.rx_tail = p.tx_head = p.tx_tail = 0;
    p.status.store(UartStatus::rx_empty | UartStatus::tx_empty);
    // Has to follow the ring set-up above, which would otherwise reset the indexes and mark this
    // byte's ring empty.
    if (waiting_byte) store_received(p, *waiting_byte);
    p.is_open = true;
    pc::enable();
    return true;
}

void uart_close(int port)
{
    UartPort* open = open_port(port);
    if (!open) return;
    UartPort& p = *open;
    pc::disable();
    out(p, reg_ier, p.saved_ier);
    p.is_open = false;
    // With COM1 and COM3 open, closing COM1 leaves the vector and mask alone for COM3; closing
    // COM3 afterwards masks IRQ 4 and puts the old vector back.
    if (!irq_used_by_other_open_port(p)) {
        pc::outp(pic_mask, static_cast<std::uint8_t>(pc::inp(pic_mask) | irq_bit(p.irq)));
        (void)pc::inp(pic_mask);
        std::optional<pc::FarPtr>& saved = saved_vectors[p.irq];
        pc::set_int_vec(static_cast<std::uint8_t>(irq_vector_base + p.irq), saved.value_or(pc::FarPtr{}));
        saved.reset();
    }
    clear_uart(p);
    // The sizes are those given at opening. By now is_open is false, so the handler no longer
    // touches these rings.
    pc::free_mem(p.rx_buffer, p.rx_size);
    pc::free_mem(p.tx_buffer, p.tx_size);
    p.rx_buffer = p.tx_buffer = pc::FarPtr{};
    pc::enable();
}

void uart_close_all()
{
    for (int port = 1; port <= uart_port_count; ++port)
        if (open_port(port)) uart_close(port);
}

void uart_set_line(int port, std::int32_t rate, int data_bits, char parity, int stop_bits)
{
    UartPort* open = open_port(port);
    if (!open) return;
    UartPort& p = *open;
    pc::disable();
    // The limits keep the divisor between 1, at 115200, and 2304, at 50, so it is never 0 and fits
    // 16 bits.
    rate = std::clamp(rate, lowest_rate, highest_rate);
    // 115200 / rate, the divisor of 50 bps being 2304; halves round up.
    const double exact = 2304.0 / (rate / 50.0);
    // 9600 is 192 times 50, and 2304 / 192 gives 12. For 110 the quotient is about 1047.27, which
    // becomes 1047.
    const auto divisor = static_cast<std::uint16_t>(exact + 0.5);

    // The low two bits hold the data bits less 5, so 7 gives 2; a count outside 5 to 8 is taken as
    // 8.
    std::uint8_t lcr = (data_bits >= 5 && data_bits <= 8) ? static_cast<std::uint8_t>(data_bits - 5) : 3;
    if (stop_bits == 2) lcr |= lcr_two_stop_bits;
    switch (upper(parity)) {
    case 'O': lcr |= lcr_parity_odd; break;
    case 'E': lcr |= lcr_parity_even; break;
    case 'M': lcr |= lcr_parity_mark; break;
    case 'S': lcr |= lcr_parity_space; break;
    default: break;
    }

    (void)in(p, reg_lsr);
    (void)in(p, reg_data);
    out(p, reg_lcr, lcr);
    // While DLAB is set, the data and interrupt-enable addresses reach the divisor instead, 12
    // going out as 0x0C and 0x00. The last write clears DLAB again; the handler must not run in
    // between, or it would read the divisor as data.
    out(p, reg_lcr, static_cast<std::uint8_t>(lcr | lcr_dlab));
    out(p, reg_data, static_cast<std::uint8_t>(divisor & 0xFF));
    out(p, reg_ier, static_cast<std::uint8_t>(divisor >> 8));
    out(p, reg_lcr, lcr);
    clear_uart(p);
    // On a PC, OUT2 gates the UART's interrupt to the interrupt controller. uart_open does not set
    // it, so reception and transmission by interrupt count on this write.
    out(p, reg_mcr, mcr_dtr | mcr_rts | mcr_out2);
    // Bytes still queued in either direction are lost, so output that matters needs uart_flush
    // before the line is changed.
    purge(p, 'B');
    pc::enable();
}

void uart_purge(int port, char which)
{
    UartPort* open = open_port(port);
    if (!open) return;
    UartPort& p = *open;
    pc::disable();
    purge(p, which);
    pc::enable();
}

void uart_flush(int port)
{
    UartPort* open = open_port(port);
    if (!open) return;
    // Waits until the ring is empty and the handler has turned THRE off. The last byte has then
    // been handed to the UART, but may still be on its way out.
    UartPort& p = *open;
    while (!has_status(p, UartStatus::tx_empty) || (in(p, reg_ier) & ier_thre) != 0) pc::wait_for_interrupt();
}

void uart_put(int port, std::uint8_t b)
{
    UartPort* open = open_port(port);
    if (!open) return;
    // A full ring makes the caller wait, with interrupts enabled, because it is the handler that
    // makes room.
    UartPort& p = *open;
    while (has_status(p, UartStatus::tx_full)) pc::wait_for_interrupt();
    pc::disable();
    if (ring_put(p.tx_buffer, p.tx_size, p.tx_head, p.tx_tail, b)) set_status(p, UartStatus::tx_full);
    clear_status(p, UartStatus::tx_empty);
    // If the holding register is empty, enabling THRE raises the interrupt at once, which starts
    // an idle transmitter.
    set_ier_bits(p, ier_thre);
    pc::enable();
}

std::uint8_t uart_get(int port)
{
    UartPort* entry = port_entry(port);
    if (!entry) return 0;
    UartPort& p = *entry;
    pc::disable();
    std::uint8_t b = 0;
    // A closed port or an empty ring gives 0, which a caller cannot tell from a received zero byte
    // without checking rx_empty first.
    if (p.is_open && !has_status(p, UartStatus::rx_empty)) {
        bool now_empty = false;
        b = ring_take(p.rx_buffer, p.rx_size, p.rx_head, p.rx_tail, now_empty);
        clear_status(p, UartStatus::rx_full);
        if (now_empty) set_status(p, UartStatus::rx_empty);
    }
    pc::enable();
    return b;
}

bool uart_carrier(int port)
{
    if (!valid(port)) return false;
    // Taken from the constant table, so carrier can be read while the port is closed and before
    // uart_init.
    const std::uint16_t base = port_table[static_cast<std::size_t>(port - 1)].base;
    return (pc::inp(static_cast<std::uint16_t>(base + reg_msr)) & msr_carrier_detect) != 0;
}

void uart_isr()
{
    // Every pending source of every open port is served before the one end of interrupt.
    for (;;) {
        // The scan starts over at COM1 after each source served and ends only when a full pass
        // finds nothing. The PC's interrupt controller is edge-triggered, so a source left pending
        // on a shared IRQ might raise no further interrupt.
        UartPort* pending = nullptr;
        std::uint8_t iir = iir_no_interrupt;
        for (UartPort& p : ports) {
            if (!p.is_open) continue;
            // Reading this register can itself clear a THRE interrupt, so the value is passed on
            // to handle_interrupt and not read again.
            iir = in(p, reg_iir);
            if ((iir & iir_no_interrupt) == 0) {
                pending = &p;
                break;
            }
        }
        if (!pending) break;
        handle_interrupt(*pending, iir);
    }
    pc::outp(pic_command, pic_end_of_interrupt);
}

} // namespace ecla
