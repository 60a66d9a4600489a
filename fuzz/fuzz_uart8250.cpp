// Input: a script for one 8250 wired to IRQ 4 of the 8259, one step per byte. The low 3 bits of a
// step byte are its argument a, the high 5 bits its operation: read UART register a; write UART
// register a (the next byte is the value); a byte arrives on the wire (next byte); the shift
// register's byte goes out; the modem inputs change (a: CTS, DSR, DCD; bit 3 of the next byte:
// RI); PIC port 20h or 21h is written (next byte) or read; the processor acknowledges; an EOI.
// A reference model of the UART's documented behaviour runs beside it: every register read, the
// interrupt output and the bytes on the wire must match it, and the PIC keeps its invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>

#include "pc/hardware/pic8259.h"
#include "pc/hardware/uart8250.h"

namespace {

using namespace pc;

constexpr int uart_irq = 4;

void require(bool condition)
{
    if (!condition) std::abort();
}

std::uint8_t bit(int irq) { return static_cast<std::uint8_t>(1u << irq); }

// What the registers must show, kept from the datasheet's rules alone.
struct Model {
    std::uint8_t ier = 0, lcr = 0x03, mcr = 0, scr = 0;
    std::uint16_t divisor = 12;
    bool rx_full = false, overrun = false;
    std::uint8_t rbr = 0;
    std::deque<std::uint8_t> tx; // shift register first, then the holding register
    bool thr_full = false;
    bool thre_pending = false, line_pending = false, modem_pending = false;
    std::uint8_t msr_lines = 0, msr_deltas = 0;
    ModemInputs inputs;

    bool dlab() const { return (lcr & Lcr::dlab) != 0; }
    bool loop() const { return (mcr & Mcr::loop) != 0; }
    bool tsr_full() const { return tx.size() > (thr_full ? 1u : 0u); }

    std::uint8_t pending() const
    {
        std::uint8_t p = 0;
        if (rx_full) p |= Ier::received_data;
        if (thre_pending) p |= Ier::thre;
        if (line_pending) p |= Ier::line_status;
        if (modem_pending) p |= Ier::modem_status;
        return p;
    }
    std::uint8_t iir() const
    {
        const std::uint8_t active = pending() & ier;
        if (active & Ier::line_status) return Iir::line_status;
        if (active & Ier::received_data) return Iir::received_data;
        if (active & Ier::thre) return Iir::thre;
        if (active & Ier::modem_status) return Iir::modem_status;
        return Iir::none;
    }
    bool irq() const { return (pending() & ier) != 0 && (mcr & Mcr::out2) && !loop(); }

    void set_lines(ModemInputs in)
    {
        std::uint8_t now = 0;
        if (in.cts) now |= Msr::cts;
        if (in.dsr) now |= Msr::dsr;
        if (in.ri) now |= Msr::ri;
        if (in.dcd) now |= Msr::dcd;
        const std::uint8_t changed = msr_lines ^ now;
        std::uint8_t deltas = 0;
        if (changed & Msr::cts) deltas |= Msr::delta_cts;
        if (changed & Msr::dsr) deltas |= Msr::delta_dsr;
        if ((changed & Msr::ri) && !(now & Msr::ri)) deltas |= Msr::trailing_ri;
        if (changed & Msr::dcd) deltas |= Msr::delta_dcd;
        msr_lines = now;
        msr_deltas |= deltas;
        if (deltas) modem_pending = true;
    }
    ModemInputs looped() const
    {
        return {.cts = (mcr & Mcr::rts) != 0,
                .dsr = (mcr & Mcr::dtr) != 0,
                .ri = (mcr & Mcr::out1) != 0,
                .dcd = (mcr & Mcr::out2) != 0};
    }

    void receive(std::uint8_t byte)
    {
        if (rx_full) {
            overrun = true;
            line_pending = true;
        }
        rbr = byte;
        rx_full = true;
    }
    // The holding register's byte moves into an empty shift register, which frees the holding register.
    void settle_transmitter()
    {
        if (thr_full && tx.size() == 1) {
            thr_full = false;
            thre_pending = true;
        }
    }
};

std::uint8_t model_read(Model& m, std::uint8_t offset)
{
    switch (offset) {
    case UartReg::data:
        if (m.dlab()) return static_cast<std::uint8_t>(m.divisor);
        m.rx_full = false;
        return m.rbr;
    case UartReg::interrupt_enable: return m.dlab() ? static_cast<std::uint8_t>(m.divisor >> 8) : m.ier;
    case UartReg::interrupt_id: {
        const std::uint8_t value = m.iir();
        if (value == Iir::thre) m.thre_pending = false;
        return value;
    }
    case UartReg::line_control: return m.lcr;
    case UartReg::modem_control: return m.mcr;
    case UartReg::line_status: {
        std::uint8_t value = 0;
        if (m.rx_full) value |= Lsr::data_ready;
        if (m.overrun) value |= Lsr::overrun;
        if (!m.thr_full) value |= Lsr::thre;
        if (m.tx.empty()) value |= Lsr::temt;
        m.overrun = false;
        m.line_pending = false;
        return value;
    }
    case UartReg::modem_status: {
        const std::uint8_t value = m.msr_lines | m.msr_deltas;
        m.msr_deltas = 0;
        m.modem_pending = false;
        return value;
    }
    default: return m.scr;
    }
}

void model_write(Model& m, std::uint8_t offset, std::uint8_t value)
{
    switch (offset) {
    case UartReg::data:
        if (m.dlab()) {
            m.divisor = static_cast<std::uint16_t>((m.divisor & 0xFF00) | value);
            break;
        }
        // A full holding register is overwritten: its byte never reaches the wire.
        if (m.thr_full) m.tx.back() = value;
        else m.tx.push_back(value);
        m.thr_full = true;
        m.thre_pending = false;
        m.settle_transmitter();
        break;
    case UartReg::interrupt_enable:
        if (m.dlab()) {
            m.divisor = static_cast<std::uint16_t>((m.divisor & 0x00FF) | value << 8);
            break;
        }
        if (!(m.ier & Ier::thre) && (value & Ier::thre) && !m.thr_full) m.thre_pending = true;
        m.ier = value & Ier::all;
        break;
    case UartReg::line_control: m.lcr = value; break;
    case UartReg::modem_control: {
        const bool was_loop = m.loop();
        m.mcr = value & Mcr::all;
        if (m.loop()) m.set_lines(m.looped());
        else if (was_loop) m.set_lines(m.inputs);
        break;
    }
    case UartReg::scratch: m.scr = value; break;
    default: break;
    }
}

// The PIC's own rules, checked after every step.
void check_pic(const Pic8259& pic)
{
    const std::optional<int> irq = pic.deliverable();
    const std::uint8_t wanted = pic.requests() & static_cast<std::uint8_t>(~pic.mask());
    if (!irq) {
        // Nothing deliverable: no unmasked request above the highest IRQ in service.
        for (int i = 0; i < 8 && !(pic.in_service() & bit(i)); ++i) require(!(wanted & bit(i)));
        return;
    }
    require(*irq >= 0 && *irq < 8);
    require(wanted & bit(*irq));
    for (int i = 0; i < *irq; ++i) require(!(wanted & bit(i)) && !(pic.in_service() & bit(i)));
    require(!(pic.in_service() & bit(*irq)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Uart8250 uart;
    Pic8259 pic;
    bool irq_line = false;
    int irq_changes = 0;
    uart.set_hooks({.irq = [&](bool level) {
        require(level != irq_line);
        irq_line = level;
        ++irq_changes;
        pic.set_line(uart_irq, level);
    }});
    Model m;
    std::size_t at = 0;
    auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    while (at < size) {
        const std::uint8_t step = data[at++];
        const std::uint8_t a = step & 7;
        switch ((step >> 3) % 10) {
        case 0:
        case 1: {
            const std::uint8_t expected = model_read(m, a);
            require(uart.read(a) == expected);
            break;
        }
        case 2:
        case 3: {
            const std::uint8_t value = next();
            model_write(m, a, value);
            uart.write(a, value);
            break;
        }
        case 4: {
            const std::uint8_t byte = next();
            m.receive(byte);
            uart.receive(byte);
            break;
        }
        case 5: {
            const std::optional<std::uint8_t> out = uart.shift_out();
            if (m.tsr_full()) {
                const std::uint8_t sent = m.tx.front();
                m.tx.pop_front();
                m.settle_transmitter();
                // Each byte written goes out once, in order; in loopback it comes back in instead.
                if (m.loop()) {
                    require(!out);
                    m.receive(sent);
                } else {
                    require(out && *out == sent);
                }
            } else {
                require(!out);
            }
            break;
        }
        case 6: {
            const ModemInputs in{
                .cts = (a & 1) != 0, .dsr = (a & 2) != 0, .ri = (next() & 8) != 0, .dcd = (a & 4) != 0};
            m.inputs = in;
            if (!m.loop()) m.set_lines(in);
            uart.set_modem_inputs(in);
            break;
        }
        case 7: {
            const std::uint16_t port = (a & 1) ? Pic8259::data_port : Pic8259::command_port;
            pic.write(port, next());
            if (port == Pic8259::data_port) (void)pic.read(port);
            break;
        }
        case 8: {
            const std::optional<int> expected = pic.deliverable();
            const std::uint8_t isr_before = pic.in_service();
            const std::optional<int> taken = pic.acknowledge();
            require(taken == expected);
            if (taken) {
                require(pic.in_service() == (isr_before | bit(*taken)));
                require(!(pic.requests() & bit(*taken)));
            } else {
                require(pic.in_service() == isr_before);
            }
            break;
        }
        default: {
            const std::uint8_t isr_before = pic.in_service();
            pic.end_of_interrupt();
            // The EOI ends the highest-priority IRQ in service, the lowest set bit.
            require(pic.in_service() == (isr_before & static_cast<std::uint8_t>(isr_before - 1)));
            break;
        }
        }
        require(uart.irq_output() == m.irq());
        require(irq_line == m.irq());
        require(uart.data_ready() == m.rx_full);
        require(uart.transmitting() == m.tsr_full());
        require(uart.loopback() == m.loop());
        // A falling interrupt line withdraws its request.
        if (!irq_line) require(!(pic.requests() & bit(uart_irq)));
        check_pic(pic);
    }
    require(irq_changes <= static_cast<int>(size) + 1);
    return 0;
}
