/*
 * Passes each memory request on to the machine's parts: heap blocks and new variables come from
 * DOS's state, while reads, writes and copies act on the PC's memory. The machine is looked up
 * afresh on every call, so nothing is kept here in between.
 */
#include "pc/dos/memory.h"

#include <cstring>

#include "pc/machine/machine.h"

namespace pc {

namespace {

// What the memory services use: DOS's heap and data segment, and the PC's memory.
struct Parts {
    DosState& dos;
    Memory& memory;
};

Parts parts()
{
    Machine& m = machine();
    return {m.dos(), m.hardware().memory()};
}

} // namespace

FarPtr get_mem(std::uint32_t size) { return parts().dos.heap().get_mem(size); }
void free_mem(FarPtr block, std::uint32_t size) { parts().dos.heap().free_mem(block, size); }
std::uint32_t mem_avail() { return parts().dos.heap().mem_avail(); }
std::uint32_t max_avail() { return parts().dos.heap().max_avail(); }

FarPtr new_variable(std::uint16_t size) { return parts().dos.add_variable(size); }

std::uint8_t peek(FarPtr address) { return parts().memory.read8(address.linear()); }
void poke(FarPtr address, std::uint8_t value) { parts().memory.write8(address.linear(), value); }
std::uint16_t peek_word(FarPtr address) { return parts().memory.read16(address.linear()); }
void poke_word(FarPtr address, std::uint16_t value) { parts().memory.write16(address.linear(), value); }

void move(FarPtr source, FarPtr target, std::size_t size)
{
    Memory& memory = parts().memory;
    // The two ranges may overlap, even through different pointers: 1000:0010 and 1001:0000 both
    // name linear 10010 (hex).
    std::memmove(memory.at(target, size), memory.at(source, size), size);
}

} // namespace pc
