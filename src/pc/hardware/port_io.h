#pragma once

#include <cstdint>

namespace pc {

// IN and OUT on the current machine's bus.
std::uint8_t inp(std::uint16_t port);
void outp(std::uint16_t port, std::uint8_t value);

} // namespace pc
