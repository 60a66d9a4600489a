#pragma once

#include <cstdint>

namespace pc {

// A real-mode address: segment and offset, linear address segment × 16 + offset.
struct FarPtr {
    std::uint16_t segment = 0;
    std::uint16_t offset = 0;

    std::uint32_t linear() const { return (std::uint32_t{segment} << 4) + offset; }
    bool is_null() const { return segment == 0 && offset == 0; }
    bool operator==(const FarPtr&) const = default;

    // The same address with the offset below 16.
    static FarPtr normalized(std::uint32_t linear)
    {
        return {static_cast<std::uint16_t>(linear >> 4), static_cast<std::uint16_t>(linear & 0x0F)};
    }
};

} // namespace pc
