#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/hardware/far_ptr.h"

namespace pc {

// The 1 MiB real-mode address space. It starts all zero and costs the host a page only once the
// program has touched it, so a door that uses a few kilobytes keeps a few kilobytes resident.
class Memory {
public:
    static constexpr std::uint32_t size = 1u << 20;

    Memory();
    ~Memory();
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    // The bytes [linear, linear + length); an access past 1 MiB is a run-time error.
    std::uint8_t* at(std::uint32_t linear, std::size_t length = 1);
    std::uint8_t* at(FarPtr p, std::size_t length = 1) { return at(p.linear(), length); }
    const std::uint8_t* at(std::uint32_t linear, std::size_t length = 1) const
    {
        return const_cast<Memory*>(this)->at(linear, length);
    }

    std::uint8_t read8(std::uint32_t linear) { return *at(linear); }
    void write8(std::uint32_t linear, std::uint8_t v) { *at(linear) = v; }
    std::uint16_t read16(std::uint32_t linear);
    void write16(std::uint32_t linear, std::uint16_t v);

private:
    std::uint8_t* m_bytes;
};

} // namespace pc
