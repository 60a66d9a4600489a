#pragma once

// The 8250/16450 UART's registers and their bits, as the emulated UART implements them and as a
// program that drives the chip through its ports reads and writes them. Constants only.

#include <cstdint>

namespace pc {

// Register offsets from a UART's base address.
namespace UartReg {
inline constexpr std::uint8_t data = 0;             // RBR read, THR write; divisor low byte under DLAB
inline constexpr std::uint8_t interrupt_enable = 1; // IER; divisor high byte under DLAB
inline constexpr std::uint8_t interrupt_id = 2;     // IIR read (FCR write is ignored: no FIFO)
inline constexpr std::uint8_t line_control = 3;
inline constexpr std::uint8_t modem_control = 4;
inline constexpr std::uint8_t line_status = 5;
inline constexpr std::uint8_t modem_status = 6;
inline constexpr std::uint8_t scratch = 7;
inline constexpr std::uint8_t count = 8;
} // namespace UartReg

// IER bits; the pending-interrupt bitmask uses the same bits.
namespace Ier {
inline constexpr std::uint8_t received_data = 0x01;
inline constexpr std::uint8_t thre = 0x02;
inline constexpr std::uint8_t line_status = 0x04;
inline constexpr std::uint8_t modem_status = 0x08;
inline constexpr std::uint8_t all = 0x0F;
} // namespace Ier

namespace Iir {
inline constexpr std::uint8_t none = 0x01;
inline constexpr std::uint8_t line_status = 0x06;
inline constexpr std::uint8_t received_data = 0x04;
inline constexpr std::uint8_t thre = 0x02;
inline constexpr std::uint8_t modem_status = 0x00;
inline constexpr std::uint8_t id_bits = 0x0F;
inline constexpr std::uint8_t fifo_timeout = 0x0C; // a 16550 left in FIFO mode: data waiting
} // namespace Iir

namespace Lcr {
inline constexpr std::uint8_t word_length = 0x03; // data bits - 5
inline constexpr std::uint8_t two_stop_bits = 0x04;
inline constexpr std::uint8_t parity_enable = 0x08;
inline constexpr std::uint8_t even_parity = 0x10;
inline constexpr std::uint8_t stick_parity = 0x20;
inline constexpr std::uint8_t dlab = 0x80;
} // namespace Lcr

namespace Mcr {
inline constexpr std::uint8_t dtr = 0x01;
inline constexpr std::uint8_t rts = 0x02;
inline constexpr std::uint8_t out1 = 0x04;
inline constexpr std::uint8_t out2 = 0x08; // gates the interrupt output to the PIC
inline constexpr std::uint8_t loop = 0x10;
inline constexpr std::uint8_t all = 0x1F;
} // namespace Mcr

namespace Lsr {
inline constexpr std::uint8_t data_ready = 0x01;
inline constexpr std::uint8_t overrun = 0x02;
inline constexpr std::uint8_t parity_error = 0x04;
inline constexpr std::uint8_t framing_error = 0x08;
inline constexpr std::uint8_t break_interrupt = 0x10;
inline constexpr std::uint8_t thre = 0x20;
inline constexpr std::uint8_t temt = 0x40;
inline constexpr std::uint8_t errors = overrun | parity_error | framing_error | break_interrupt;
} // namespace Lsr

namespace Msr {
inline constexpr std::uint8_t delta_cts = 0x01;
inline constexpr std::uint8_t delta_dsr = 0x02;
inline constexpr std::uint8_t trailing_ri = 0x04;
inline constexpr std::uint8_t delta_dcd = 0x08;
inline constexpr std::uint8_t cts = 0x10;
inline constexpr std::uint8_t dsr = 0x20;
inline constexpr std::uint8_t ri = 0x40;
inline constexpr std::uint8_t dcd = 0x80;
inline constexpr std::uint8_t deltas = 0x0F;
} // namespace Msr

} // namespace pc
