/*
 * Processor-side register accesses and wire-side events meet in one set of latches. A transmitted
 * byte goes from m_thr to m_tsr and leaves through shift_out(); a received one lands in m_rbr
 * through receive(). Events set or clear bits in m_pending, and recompute_interrupts() turns these
 * into m_iir and the interrupt output, so it has to run after a change to m_pending, m_ier or
 * m_mcr. Hooks run in the middle of these calls and see the state as it stands then.
 */
#include "pc/hardware/uart8250.h"

namespace pc {

Uart8250::Uart8250() = default;

std::uint8_t Uart8250::read(std::uint8_t offset)
{
    // Only the low three bits select a register: offset 8 reaches the data register, as 0 does.
    switch (offset & 7) {
    case UartReg::data: return dlab() ? read_dll() : read_rbr();
    case UartReg::interrupt_enable: return dlab() ? read_dlm() : read_ier();
    case UartReg::interrupt_id: return read_iir();
    case UartReg::line_control: return read_lcr();
    case UartReg::modem_control: return read_mcr();
    case UartReg::line_status: return read_lsr();
    case UartReg::modem_status: return read_msr();
    default: return read_scr();
    }
}

void Uart8250::write(std::uint8_t offset, std::uint8_t value)
{
    switch (offset & 7) {
    case UartReg::data: dlab() ? write_dll(value) : write_thr(value); break;
    case UartReg::interrupt_enable: dlab() ? write_dlm(value) : write_ier(value); break;
    case UartReg::line_control: write_lcr(value); break;
    case UartReg::modem_control: write_mcr(value); break;
    case UartReg::scratch: write_scr(value); break;
    default: break; // FCR (no FIFO on a 16450), and LSR/MSR, which are read-only here
    }
}

std::uint8_t Uart8250::read_rbr()
{
    // Taken first, and data_ready cleared before the hook, because receiver_read may deliver the
    // next byte through receive(): that replaces m_rbr and would otherwise count as an overrun.
    const std::uint8_t value = m_rbr;
    m_lsr &= static_cast<std::uint8_t>(~Lsr::data_ready);
    m_pending &= static_cast<std::uint8_t>(~Ier::received_data);
    recompute_interrupts();
    if (m_hooks.receiver_read) m_hooks.receiver_read();
    return value;
}

std::uint8_t Uart8250::read_iir()
{
    // Kept because recompute_interrupts() may put the next source into m_iir before the return.
    const std::uint8_t value = m_iir;
    // Reading IIR acknowledges THRE only when THRE is what it reports.
    if ((value & 0x0F) == Iir::thre) {
        m_pending &= static_cast<std::uint8_t>(~Ier::thre);
        recompute_interrupts();
    }
    return value;
}

std::uint8_t Uart8250::read_lsr()
{
    std::uint8_t value = m_lsr;
    // THRE and TEMT are not stored in m_lsr but derived from the two full flags: with a byte in
    // the shift register alone, THRE shows and TEMT does not.
    if (!m_thr_full) value |= Lsr::thre;
    if (!m_thr_full && !m_tsr_full) value |= Lsr::temt;
    m_lsr &= static_cast<std::uint8_t>(~Lsr::errors);
    m_pending &= static_cast<std::uint8_t>(~Ier::line_status);
    recompute_interrupts();
    return value;
}

std::uint8_t Uart8250::read_msr()
{
    const std::uint8_t value = m_msr;
    m_msr &= static_cast<std::uint8_t>(~Msr::deltas);
    m_pending &= static_cast<std::uint8_t>(~Ier::modem_status);
    recompute_interrupts();
    return value;
}

void Uart8250::write_thr(std::uint8_t value)
{
    m_thr = value;
    m_thr_full = true;
    m_pending &= static_cast<std::uint8_t>(~Ier::thre);
    // An idle shift register takes the byte at once, which makes THRE pending again, so the bit
    // has to be cleared before this. Otherwise the byte waits for shift_out().
    if (!m_tsr_full) load_shift_register();
    recompute_interrupts();
}

void Uart8250::write_dll(std::uint8_t value) { m_divisor = static_cast<std::uint16_t>((m_divisor & 0xFF00) | value); }

void Uart8250::write_dlm(std::uint8_t value)
{
    m_divisor = static_cast<std::uint16_t>((m_divisor & 0x00FF) | value << 8);
}

void Uart8250::write_ier(std::uint8_t value)
{
    value &= Ier::all;
    // The 8250 quirk drivers rely on: enabling THRE while the holding register is empty raises it at once.
    const bool thre_enabled = (m_ier & Ier::thre) == 0 && (value & Ier::thre) != 0;
    m_ier = value;
    if (thre_enabled && !m_thr_full) m_pending |= Ier::thre;
    recompute_interrupts();
}

void Uart8250::write_lcr(std::uint8_t value)
{
    const bool was_dlab = dlab();
    m_lcr = value;
    // The divisor arrives in two halves, so its speed is reported only when DLAB is cleared, and
    // only if it differs from the last one reported. Going from 12 to 1 reports 115200.
    if (was_dlab && !dlab() && m_divisor != m_reported_divisor) {
        m_reported_divisor = m_divisor;
        if (m_hooks.speed) m_hooks.speed(bits_per_second());
    }
}

void Uart8250::write_mcr(std::uint8_t value)
{
    const bool was_loop = loopback();
    m_mcr = value & Mcr::all;
    // Loopback shows the MCR outputs as modem inputs: 0x12 (loop and RTS) raises CTS. Leaving it
    // brings back the lines kept in m_inputs.
    if (loopback()) {
        update_modem_status({.cts = (m_mcr & Mcr::rts) != 0,
                             .dsr = (m_mcr & Mcr::dtr) != 0,
                             .ri = (m_mcr & Mcr::out1) != 0,
                             .dcd = (m_mcr & Mcr::out2) != 0});
    } else if (was_loop) {
        update_modem_status(m_inputs);
    }
    report_modem_control();
    recompute_interrupts();
}

void Uart8250::report_modem_control()
{
    // In loopback the modem outputs are held inactive.
    const bool dtr = (m_mcr & Mcr::dtr) != 0 && !loopback();
    const bool rts = (m_mcr & Mcr::rts) != 0 && !loopback();
    if (dtr == m_dtr_out && rts == m_rts_out) return;
    m_dtr_out = dtr;
    m_rts_out = rts;
    if (m_hooks.modem_control) m_hooks.modem_control(dtr, rts);
}

void Uart8250::load_shift_register()
{
    // Callers make sure the shift register is empty and recompute the interrupts afterwards, so
    // transmit_loaded runs before the interrupt output is updated.
    m_tsr = m_thr;
    m_tsr_full = true;
    m_thr_full = false;
    m_pending |= Ier::thre;
    if (m_hooks.transmit_loaded) m_hooks.transmit_loaded();
}

std::optional<std::uint8_t> Uart8250::shift_out()
{
    if (!m_tsr_full) return std::nullopt;
    const std::uint8_t byte = m_tsr;
    m_tsr_full = false;
    if (m_thr_full) load_shift_register();
    recompute_interrupts();
    if (loopback()) {
        receive(byte);
        return std::nullopt;
    }
    return byte;
}

void Uart8250::receive(std::uint8_t byte)
{
    if (data_ready()) {
        m_lsr |= Lsr::overrun;
        m_pending |= Ier::line_status;
    }
    m_rbr = byte;
    m_lsr |= Lsr::data_ready;
    m_pending |= Ier::received_data;
    ++m_bytes_received;
    recompute_interrupts();
}

void Uart8250::set_modem_inputs(ModemInputs inputs)
{
    m_inputs = inputs;
    if (!loopback()) update_modem_status(inputs);
    recompute_interrupts();
}

void Uart8250::update_modem_status(ModemInputs inputs)
{
    const std::uint8_t old = m_msr;
    std::uint8_t now = 0;
    if (inputs.cts) now |= Msr::cts;
    if (inputs.dsr) now |= Msr::dsr;
    if (inputs.ri) now |= Msr::ri;
    if (inputs.dcd) now |= Msr::dcd;
    // The low nibble holds deltas, so only the levels are compared; deltas not yet read are kept.
    // CTS rising from 0 gives 0x11, while RI counts only when it falls: its rise gives 0x40 and no
    // interrupt.
    const std::uint8_t changed = static_cast<std::uint8_t>((old ^ now) & 0xF0);
    std::uint8_t deltas = 0;
    if (changed & Msr::cts) deltas |= Msr::delta_cts;
    if (changed & Msr::dsr) deltas |= Msr::delta_dsr;
    if ((changed & Msr::ri) && !(now & Msr::ri)) deltas |= Msr::trailing_ri;
    if (changed & Msr::dcd) deltas |= Msr::delta_dcd;
    m_msr = static_cast<std::uint8_t>(now | (old & Msr::deltas) | deltas);
    if (deltas) m_pending |= Ier::modem_status;
}

void Uart8250::recompute_interrupts()
{
    // Sources masked by IER stay in m_pending and show once enabled. With received data and THRE
    // both active, IIR holds 0x04 first and 0x02 after the data is read.
    const std::uint8_t active = m_pending & m_ier;
    if (active & Ier::line_status) m_iir = Iir::line_status;
    else if (active & Ier::received_data) m_iir = Iir::received_data;
    else if (active & Ier::thre) m_iir = Iir::thre;
    else if (active & Ier::modem_status) m_iir = Iir::modem_status;
    else m_iir = Iir::none;
    // On a PC, OUT2 enables the buffer that drives the IRQ line; loopback holds OUT2 inactive.
    const bool irq = active != 0 && (m_mcr & Mcr::out2) != 0 && !loopback();
    if (irq == m_irq) return;
    m_irq = irq;
    if (m_hooks.irq) m_hooks.irq(irq);
}

std::uint32_t Uart8250::bits_per_second() const
{
    // A divisor of 0 counts as 65536, which gives 1 bps; 12 gives 9600.
    const std::uint32_t divisor = m_divisor ? m_divisor : 0x10000;
    return clock_hz / divisor;
}

std::chrono::nanoseconds Uart8250::byte_time() const
{
    const std::int64_t divisor = m_divisor ? m_divisor : 0x10000;
    const int data_bits = 5 + (m_lcr & Lcr::word_length);
    const int parity_bits = (m_lcr & Lcr::parity_enable) ? 1 : 0;
    // Counted in half bits: five data bits with "two" stop bits send one and a half.
    const int stop_halves = (m_lcr & Lcr::two_stop_bits) ? (data_bits == 5 ? 3 : 4) : 2;
    // LCR 0x03 with divisor 12 makes 2 * (1 + 8 + 0) + 2 = 20 half bits, or 1041666 ns. The
    // product needs 64 bits.
    const std::int64_t half_bits = 2 * (1 + data_bits + parity_bits) + stop_halves;
    return std::chrono::nanoseconds(half_bits * divisor * 1'000'000'000 / (2 * std::int64_t{clock_hz}));
}

} // namespace pc
