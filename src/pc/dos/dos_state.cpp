/*
 * Hands out the program's variables upward from the start of the data segment and looks up loaded
 * files by exact start address; nothing given out is taken back.
 */
#include "pc/dos/dos_state.h"

#include <cstring>

namespace pc {

DosState::DosState(Memory& memory, std::uint32_t heap_size) : m_memory(memory), m_heap(heap_start, heap_size) {}

FarPtr DosState::add_variable(std::uint16_t size)
{
    const std::uint32_t start = (m_next_variable + 1) & ~std::uint32_t{1}; // word aligned
    if (start + size > heap_start) run_error(RuntimeError::heap_overflow);
    m_next_variable = start + size;
    std::memset(m_memory.at(start, size), 0, size);
    // With the next free byte at 0xC003, start is 0xC004 and the offset 4.
    return {data_segment, static_cast<std::uint16_t>(start - (std::uint32_t{data_segment} << 4))};
}

const std::string* DosState::loaded_image_at(std::uint32_t linear) const
{
    const auto it = m_loaded_images.find(linear);
    return it == m_loaded_images.end() ? nullptr : &it->second;
}

} // namespace pc
