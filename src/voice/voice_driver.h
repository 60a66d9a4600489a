#pragma once

#include <cstdint>

#include "pc/hardware/far_ptr.h"

namespace ecla {

// The voice driver's function numbers (BX) that the unit calls.
namespace DriverFunction {
inline constexpr std::uint16_t set_dma_interrupt = 2;
inline constexpr std::uint16_t initialise = 3;
inline constexpr std::uint16_t set_status_address = 5;
inline constexpr std::uint16_t terminate = 9;
} // namespace DriverFunction

// A heap block's start moved up to offset 0 of the next paragraph when it does not begin one.
pc::FarPtr paragraph_start(pc::FarPtr block);
// Reads CT-VOICE.DRV onto the heap at offset 0 of a paragraph; halts when it cannot be opened.
void voice_load_driver();
// Calls the driver at offset 0 of its image with BX = function; keeps the AX it returns.
void voice_driver_call(std::uint16_t function, std::uint16_t ax, std::uint16_t cx, std::uint16_t dx, std::uint16_t di,
                       std::uint16_t es);
// The status word the driver was handed.
std::uint16_t voice_driver_status();

} // namespace ecla
