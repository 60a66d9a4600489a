#include "pc/hardware/port_io.h"

#include "pc/hardware/io_bus.h"
#include "pc/machine/machine.h"

namespace pc {

namespace {

// What port I/O uses: the PC's I/O bus.
IoBus& bus() { return machine().hardware().io_bus(); }

} // namespace

std::uint8_t inp(std::uint16_t port) { return bus().read(port); }
void outp(std::uint16_t port, std::uint8_t value) { bus().write(port, value); }

} // namespace pc
