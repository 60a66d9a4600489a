/*
 * Keeps the heap as a map of free ranges only, ordered by address; allocated blocks are not
 * recorded, so the caller must give the same size back on release. Allocation takes the first
 * range that fits, and release merges neighbours so that ranges never stay split.
 */
#include "pc/dos/heap.h"

#include <algorithm>

#include "pc/dos/runtime.h"

namespace pc {

Heap::Heap(std::uint32_t start_linear, std::uint32_t size_bytes)
{
    const std::uint32_t start = rounded(start_linear);
    const std::uint32_t length = (size_bytes - (start - start_linear)) / granularity * granularity;
    if (length > 0) m_free[start] = length;
}

FarPtr Heap::get_mem(std::uint32_t size)
{
    // A size of 5 takes 8 bytes; the unused tail of the range goes back under its new start.
    const std::uint32_t need = rounded(size);
    for (auto it = m_free.begin(); it != m_free.end(); ++it) {
        if (it->second < need) continue;
        const std::uint32_t start = it->first;
        const std::uint32_t left = it->second - need;
        m_free.erase(it);
        if (left > 0) m_free[start + need] = left;
        return FarPtr::normalized(start);
    }
    run_error(RuntimeError::heap_overflow);
}

void Heap::free_mem(FarPtr block, std::uint32_t size)
{
    std::uint32_t start = block.linear();
    std::uint32_t length = rounded(size);
    if (length == 0) return;
    // Joins the following range first, then the preceding one. Freeing 8 bytes at 0x10008 between
    // free ranges 0x10000 (8 bytes) and 0x10010 (16 bytes) leaves one range at 0x10000 of 32.
    auto next = m_free.lower_bound(start);
    if (next != m_free.end() && start + length == next->first) {
        length += next->second;
        next = m_free.erase(next);
    }
    if (next != m_free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
            start = prev->first;
            length += prev->second;
            m_free.erase(prev);
        }
    }
    m_free[start] = length;
}

std::uint32_t Heap::mem_avail() const
{
    std::uint32_t total = 0;
    for (const auto& [start, length] : m_free) total += length;
    return total;
}

std::uint32_t Heap::max_avail() const
{
    std::uint32_t best = 0;
    for (const auto& [start, length] : m_free) best = std::max(best, length);
    return best;
}

} // namespace pc
