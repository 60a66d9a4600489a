#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "pc/hardware/uart8250_registers.h"

namespace pc {

// The modem's status lines as they reach the UART.
struct ModemInputs {
    bool cts = false, dsr = false, ri = false, dcd = false;
};

// An 8250/16450 UART without FIFO: the register file as the processor sees it, and the far side
// (the wire) that a device thread drives through shift_out(), receive() and set_modem_inputs().
// Not thread-safe: its owner serialises every call.
class Uart8250 {
public:
    static constexpr std::uint32_t clock_hz = 115200; // the 1.8432 MHz crystal divided by 16

    // Called, from inside the call that caused it, when the far side has something to do.
    struct Hooks {
        std::function<void(bool)> irq;                         // the interrupt output (after OUT2) changed
        std::function<void()> transmit_loaded;                 // a byte entered the empty shift register
        std::function<void()> receiver_read;                   // RBR was read
        std::function<void(bool dtr, bool rts)> modem_control; // DTR/RTS outputs changed
        std::function<void(std::uint32_t)> speed;              // a new divisor took effect (DLAB cleared)
    };

    Uart8250();
    void set_hooks(Hooks hooks) { m_hooks = std::move(hooks); }

    // Processor side: register `offset` (0 to 7).
    std::uint8_t read(std::uint8_t offset);
    void write(std::uint8_t offset, std::uint8_t value);

    // Far side.
    bool transmitting() const { return m_tsr_full; }
    // The byte in the shift register has gone out: gives it (none in loopback, where it is received
    // instead) and moves the holding register into the shift register.
    std::optional<std::uint8_t> shift_out();
    // A byte has come in; an unread RBR is overrun.
    void receive(std::uint8_t byte);
    bool data_ready() const { return (m_lsr & Lsr::data_ready) != 0; }
    void set_modem_inputs(ModemInputs inputs);
    bool irq_output() const { return m_irq; }
    bool loopback() const { return (m_mcr & Mcr::loop) != 0; }
    std::uint16_t divisor() const { return m_divisor; }
    std::uint32_t bits_per_second() const;
    // One character on the wire: start, data, parity and stop bits at the divisor's rate.
    std::chrono::nanoseconds byte_time() const;
    std::uint32_t bytes_received() const { return m_bytes_received; }

private:
    std::uint8_t read_rbr();
    std::uint8_t read_dll() const { return static_cast<std::uint8_t>(m_divisor); }
    std::uint8_t read_dlm() const { return static_cast<std::uint8_t>(m_divisor >> 8); }
    std::uint8_t read_ier() const { return m_ier; }
    std::uint8_t read_iir();
    std::uint8_t read_lcr() const { return m_lcr; }
    std::uint8_t read_mcr() const { return m_mcr; }
    std::uint8_t read_lsr();
    std::uint8_t read_msr();
    std::uint8_t read_scr() const { return m_scr; }
    void write_thr(std::uint8_t value);
    void write_dll(std::uint8_t value);
    void write_dlm(std::uint8_t value);
    void write_ier(std::uint8_t value);
    void write_lcr(std::uint8_t value);
    void write_mcr(std::uint8_t value);
    void write_scr(std::uint8_t value) { m_scr = value; }

    bool dlab() const { return (m_lcr & Lcr::dlab) != 0; }
    void load_shift_register();
    void update_modem_status(ModemInputs inputs);
    void report_modem_control();
    // Masks the pending sources with IER, picks the highest by priority into IIR and moves the
    // interrupt output when that changes. Every change of a source ends here.
    void recompute_interrupts();

    Hooks m_hooks;
    std::uint8_t m_rbr = 0, m_thr = 0, m_tsr = 0;
    bool m_thr_full = false, m_tsr_full = false;
    std::uint16_t m_divisor = 12; // as the BIOS left it: 9600 bps
    std::uint16_t m_reported_divisor = 12;
    std::uint8_t m_ier = 0, m_iir = Iir::none, m_lcr = 0x03, m_mcr = 0, m_lsr = 0, m_msr = 0, m_scr = 0;
    std::uint8_t m_pending = 0; // Ier bits
    ModemInputs m_inputs;       // the modem's lines, whatever loopback shows instead
    bool m_irq = false;
    bool m_dtr_out = false, m_rts_out = false;
    std::uint32_t m_bytes_received = 0;
};

} // namespace pc
