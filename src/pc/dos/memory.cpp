#include "pc/dos/memory.h"

#include <cstring>

#include "pc/machine/machine.h"

namespace pc {

FarPtr get_mem(std::uint32_t size) { return machine().dos().heap().get_mem(size); }
void free_mem(FarPtr block, std::uint32_t size) { machine().dos().heap().free_mem(block, size); }
std::uint32_t mem_avail() { return machine().dos().heap().mem_avail(); }
std::uint32_t max_avail() { return machine().dos().heap().max_avail(); }

FarPtr new_variable(std::uint16_t size) { return machine().dos().add_variable(size); }

std::uint8_t peek(FarPtr address) { return machine().hardware().memory().read8(address.linear()); }
void poke(FarPtr address, std::uint8_t value) { machine().hardware().memory().write8(address.linear(), value); }
std::uint16_t peek_word(FarPtr address) { return machine().hardware().memory().read16(address.linear()); }
void poke_word(FarPtr address, std::uint16_t value) { machine().hardware().memory().write16(address.linear(), value); }

void move(FarPtr source, FarPtr target, std::size_t size)
{
    Memory& memory = machine().hardware().memory();
    std::memmove(memory.at(target, size), memory.at(source, size), size);
}

} // namespace pc
