#include "pc/hardware/memory.h"

#include "pc/dos/runtime.h"

namespace pc {

std::uint8_t* Memory::at(std::uint32_t linear, std::size_t length)
{
    if (linear > size || length > size - linear) run_error(RuntimeError::invalid_pointer);
    return m_bytes.data() + linear;
}

std::uint16_t Memory::read16(std::uint32_t linear)
{
    const std::uint8_t* p = at(linear, 2);
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

void Memory::write16(std::uint32_t linear, std::uint16_t v)
{
    std::uint8_t* p = at(linear, 2);
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

} // namespace pc
