/*
 * Asks the serial firmware, through one function of its interrupt, about the line behind a COM
 * port. The public calls differ in the request code and the handle they pass; the answer comes
 * back in AX and is turned into a HandleTakeOver or a bool. No state is kept here, so each call
 * asks the firmware anew.
 */
#include "serial/handle_take_over.h"

#include "pc/dos/interrupts.h"
#include "pc/firmware/serial_service.h"
#include "pc/hardware/registers.h"

namespace ecla {

namespace {

namespace Service = pc::SerialService;

HandleTakeOver take_over(int port, std::uint8_t request, std::uint16_t handle)
{
    // Checked before the subtraction below: port 0 would otherwise go out in DX as 65535. Ports 1
    // to 4 become 0 to 3.
    if (port < 1 || port > 4) return HandleTakeOver::unavailable;
    pc::Registers r;
    r.ax = pc::Registers::pair(Service::Function::take_over_handle, request);
    r.bx = handle;
    r.dx = static_cast<std::uint16_t>(port - 1);
    pc::intr(Service::interrupt, r);
    switch (r.ax) {
    case Service::HandleResult::plugged_in: return HandleTakeOver::plugged_in;
    case Service::HandleResult::port_has_line: return HandleTakeOver::port_has_line;
    case Service::HandleResult::unusable: return HandleTakeOver::unusable;
    // An answer outside the three known results counts as a firmware without this function.
    default: return HandleTakeOver::unavailable;
    }
}

} // namespace

HandleTakeOver port_take_over_handle(int port, std::int64_t handle, bool telnet)
{
    // A handle is a 16-bit number: anything else names no open connection.
    if (handle < 0 || handle > 0xFFFF) return HandleTakeOver::unusable;
    return take_over(port, telnet ? Service::HandleRequest::telnet : Service::HandleRequest::plain,
                     static_cast<std::uint16_t>(handle));
}

HandleTakeOver port_take_over_standard_io(int port) { return take_over(port, Service::HandleRequest::standard_io, 0); }

bool port_has_own_line(int port)
{
    if (port < 1 || port > 4) return false;
    pc::Registers r;
    r.ax = pc::Registers::pair(Service::Function::take_over_handle, Service::HandleRequest::ask_for_port_line);
    r.dx = static_cast<std::uint16_t>(port - 1);
    pc::intr(Service::interrupt, r);
    return r.ax == Service::HandleResult::port_has_line;
}

} // namespace ecla
