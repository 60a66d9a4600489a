/*
 * Forwards port reads and writes to the I/O bus of whatever machine machine() returns at each
 * call.
 */
#include "pc/hardware/port_io.h"

#include "pc/hardware/io_bus.h"
#include "pc/machine/machine.h"

namespace pc {

std::uint8_t inp(std::uint16_t port) { return machine().hardware().io_bus().read(port); }
void outp(std::uint16_t port, std::uint8_t value) { machine().hardware().io_bus().write(port, value); }

} // namespace pc
