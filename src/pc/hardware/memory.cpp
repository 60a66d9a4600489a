/*
 * Backs the address space with one private mapping; word accesses go through at(), which checks
 * both bytes before either is touched.
 */
#include "pc/hardware/memory.h"

#include <sys/mman.h>

#include <new>

#include "pc/dos/runtime.h"

namespace pc {

Memory::Memory()
{
    // Anonymous pages read as zero until written, and only written ones become resident.
    void* bytes = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (bytes == MAP_FAILED) throw std::bad_alloc();
    m_bytes = static_cast<std::uint8_t*>(bytes);
}

Memory::~Memory() { ::munmap(m_bytes, size); }

std::uint8_t* Memory::at(std::uint32_t linear, std::size_t length)
{
    // The first test keeps size - linear from wrapping. FFFFh:FFFFh is linear 10FFEFh, so it fails
    // there rather than wrapping to low memory.
    if (linear > size || length > size - linear) run_error(RuntimeError::invalid_pointer);
    return m_bytes + linear;
}

std::uint16_t Memory::read16(std::uint32_t linear)
{
    const std::uint8_t* p = at(linear, 2);
    // Low byte first: 34h, 12h reads as 1234h.
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

void Memory::write16(std::uint32_t linear, std::uint16_t v)
{
    std::uint8_t* p = at(linear, 2);
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

} // namespace pc
