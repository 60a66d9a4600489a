/*
 * Drives a serial port through the FOSSIL interrupt: each function loads a function code and
 * fossil_port into registers, raises the interrupt and reads the answer from AX. fossil_port is
 * shared by all of them, so it must name the port before fossil_init, and still name it when
 * fossil_deinit releases it.
 */
#include "serial/fossil.h"

#include "pc/dos/interrupts.h"
#include "pc/firmware/serial_service.h"
#include "pc/hardware/registers.h"

namespace ecla {

std::uint16_t fossil_port = 0;

namespace {

constexpr std::uint8_t fossil_interrupt = pc::SerialService::interrupt;
constexpr std::uint16_t fossil_signature = pc::SerialService::signature;
namespace Function = pc::SerialService::Function;
constexpr std::uint8_t status_data_ready = pc::SerialService::LineStatus::data_ready; // in AH
constexpr std::uint8_t status_carrier = pc::SerialService::ModemStatus::carrier;      // in AL

// 8 data bits, no parity, 1 stop bit in the low five bits; the rate code in bits 7 to 5.
constexpr std::uint8_t line_code(std::uint16_t rate)
{
    // 2400 gives 0xA3: rate code 101 in the top three bits, 00011 for the format below them.
    switch (rate) {
    case 300: return 0x43;
    case 1200: return 0x83;
    case 2400: return 0xA3;
    case 4800: return 0xC3;
    case 9600: return 0xE3;
    default: return 0x03; // 19200, and every rate without a code of its own
    }
}

pc::Registers call(std::uint8_t function, std::uint8_t al = 0)
{
    pc::Registers r;
    r.ax = pc::Registers::pair(function, al);
    r.dx = fossil_port;
    pc::intr(fossil_interrupt, r);
    return r;
}

pc::Registers status() { return call(Function::status); }

} // namespace

void fossil_set_speed(std::uint16_t rate) { call(Function::set_speed, line_code(rate)); }

void fossil_send(std::uint8_t b) { call(Function::transmit, b); }

FossilByte fossil_receive()
{
    // The receive function is called only when a byte is ready. The received flag tells an empty
    // line from a byte of value 0.
    if ((status().ah() & status_data_ready) == 0) return {};
    return {true, call(Function::receive).al()};
}

bool fossil_carrier() { return (status().al() & status_carrier) != 0; }

bool fossil_input_waiting() { return (status().ah() & status_data_ready) != 0; }

bool fossil_init()
{
    pc::Registers r;
    r.ax = pc::Registers::pair(Function::initialise, 0);
    r.bx = 0; // no break-key flag
    r.dx = fossil_port;
    pc::intr(fossil_interrupt, r);
    // AX holds the signature only when a driver answered; otherwise the port counts as not ready.
    return r.ax == fossil_signature;
}

void fossil_deinit() { call(Function::deinitialise); }

void fossil_flush_output() { call(Function::flush_output); }

} // namespace ecla
