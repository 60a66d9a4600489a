#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/hardware/far_ptr.h"

namespace pc {

// What a DOS program does with memory: heap blocks, the free-heap figures, room for its own
// variables, and reading and writing any address.

// The size of the real-mode address space.
inline constexpr std::uint32_t memory_size = 1u << 20;

// A heap block of `size` bytes; heap overflow (run-time error 203) when none is large enough.
FarPtr get_mem(std::uint32_t size);
void free_mem(FarPtr block, std::uint32_t size);
// Total free heap bytes, and the largest free block.
std::uint32_t mem_avail();
std::uint32_t max_avail();

// Room for one of the program's variables in its data segment, zero-filled, valid for the run.
FarPtr new_variable(std::uint16_t size);

std::uint8_t peek(FarPtr address);
void poke(FarPtr address, std::uint8_t value);
std::uint16_t peek_word(FarPtr address);
void poke_word(FarPtr address, std::uint16_t value);
// Copies `size` bytes from `source` to `target`; an access past 1 MiB is a run-time error.
void move(FarPtr source, FarPtr target, std::size_t size);

} // namespace pc
