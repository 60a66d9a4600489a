#pragma once

#include <cstdint>

namespace ecla {

enum class HandleTakeOver {
    plugged_in,    // the handle is the port's line from now on
    port_has_line, // the port already has the line the machine was set up with
    unusable,      // the handle is not an open connection
    unavailable,   // the serial firmware cannot take over handles
};

// Asks the serial firmware (INT 14h, function E0h) to take over the handle a board left open as the
// line of port `port` (1 = COM1), speaking telnet on it when `telnet` is set.
HandleTakeOver port_take_over_handle(int port, std::int64_t handle, bool telnet);

// Asks the serial firmware to take the program's standard input and output as the line of port
// `port`, as the caller's connection: unusable when standard I/O carries no caller.
HandleTakeOver port_take_over_standard_io(int port);

// True when port `port` (1 = COM1) has a line the machine was set up with, which wins over any
// handle a drop file names.
bool port_has_own_line(int port);

} // namespace ecla
