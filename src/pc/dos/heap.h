#pragma once

#include <cstdint>
#include <map>

#include "pc/hardware/memory.h"

namespace pc {

// The program's heap inside conventional memory: blocks in 8-byte units, pointers normalised
// (offset 0 to 15), so a block may start in the middle of a paragraph.
class Heap {
public:
    static constexpr std::uint32_t granularity = 8;

    Heap(std::uint32_t start_linear, std::uint32_t size_bytes);

    // A block of `size` bytes; heap overflow (run-time error 203) when none is large enough.
    FarPtr get_mem(std::uint32_t size);
    void free_mem(FarPtr block, std::uint32_t size);
    // Total free bytes and the largest free block.
    std::uint32_t mem_avail() const;
    std::uint32_t max_avail() const;

private:
    static std::uint32_t rounded(std::uint32_t size) { return (size + granularity - 1) / granularity * granularity; }
    std::map<std::uint32_t, std::uint32_t> m_free; // linear start -> length
};

} // namespace pc
