/*
 * Hands an already open connection to the serial firmware as a port's line, or asks whether the
 * port has a line of its own. Both go through one INT 14h function, with the request in AL and the
 * port counted from 0 in DX.
 */
#include "serial/handle_line.h"

#include "pc/dos/interrupts.h"
#include "pc/hardware/registers.h"

namespace ecla {

namespace {

constexpr std::uint8_t serial_interrupt = 0x14;
constexpr std::uint8_t take_over_handle = 0xE0;
constexpr std::uint8_t ask_for_port_line = 2;
constexpr std::uint16_t port_has_line = 1;

} // namespace

HandleTakeOver port_take_over_handle(int port, std::int64_t handle, bool telnet)
{
    // A handle is a 16-bit number: anything else names no open connection.
    if (handle < 0 || handle > 0xFFFF) return HandleTakeOver::unusable;
    // The handle is checked first, so a bad handle on a bad port reports unusable.
    if (port < 1 || port > 4) return HandleTakeOver::unavailable;
    pc::Registers r;
    r.ax = pc::Registers::pair(take_over_handle, telnet ? 1 : 0);
    r.bx = static_cast<std::uint16_t>(handle);
    r.dx = static_cast<std::uint16_t>(port - 1);
    pc::intr(serial_interrupt, r);
    switch (r.ax) {
    case 0: return HandleTakeOver::plugged_in;
    case port_has_line: return HandleTakeOver::port_has_line;
    case 2: return HandleTakeOver::unusable;
    // An AX that comes back as it was sent, 0xE000 or 0xE001, ends here too.
    default: return HandleTakeOver::unavailable;
    }
}

bool port_has_own_line(int port)
{
    if (port < 1 || port > 4) return false;
    pc::Registers r;
    r.ax = pc::Registers::pair(take_over_handle, ask_for_port_line);
    r.dx = static_cast<std::uint16_t>(port - 1);
    pc::intr(serial_interrupt, r);
    return r.ax == port_has_line;
}

} // namespace ecla
