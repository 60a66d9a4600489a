#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// The 1 MiB real-mode address space.
class Memory {
public:
    static constexpr std::uint32_t size = 1u << 20;

    Memory() : m_bytes(size, 0) {}

    // The bytes [linear, linear + length); an access past 1 MiB is a run-time error.
    std::uint8_t* at(std::uint32_t linear, std::size_t length = 1);
    std::uint8_t* at(FarPtr p, std::size_t length = 1) { return at(p.linear(), length); }

    std::uint8_t read8(std::uint32_t linear) { return *at(linear); }
    void write8(std::uint32_t linear, std::uint8_t v) { *at(linear) = v; }
    std::uint16_t read16(std::uint32_t linear);
    void write16(std::uint32_t linear, std::uint16_t v);

private:
    std::vector<std::uint8_t> m_bytes;
};

} // namespace pc
