/*
 * Stores the general registers as 16-bit words and works out their byte halves on demand, so a
 * word and its halves cannot disagree.
 */
#pragma once

#include <cstdint>

namespace pc {

// The 8086 register file as a software interrupt or far call sees it.
struct Registers {
    std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
    std::uint16_t si = 0, di = 0, bp = 0;
    std::uint16_t ds = 0, es = 0;
    std::uint16_t flags = 0;

    std::uint8_t ah() const { return static_cast<std::uint8_t>(ax >> 8); }
    // The narrowing cast keeps the low eight bits: ax 0x1234 gives 0x34.
    std::uint8_t al() const { return static_cast<std::uint8_t>(ax); }
    std::uint8_t bh() const { return static_cast<std::uint8_t>(bx >> 8); }
    std::uint8_t bl() const { return static_cast<std::uint8_t>(bx); }
    std::uint8_t ch() const { return static_cast<std::uint8_t>(cx >> 8); }
    std::uint8_t cl() const { return static_cast<std::uint8_t>(cx); }
    std::uint8_t dh() const { return static_cast<std::uint8_t>(dx >> 8); }
    std::uint8_t dl() const { return static_cast<std::uint8_t>(dx); }

    static std::uint16_t pair(std::uint8_t high, std::uint8_t low)
    {
        // Both bytes promote to int before the shift, so the high one is not lost: 0x12 and 0x34
        // give 0x1234.
        return static_cast<std::uint16_t>(high << 8 | low);
    }
    // A half's setter rebuilds the word around the other half: with ax 0x1234, set_ah(0x56) leaves
    // 0x5634.
    void set_ah(std::uint8_t v) { ax = pair(v, al()); }
    void set_al(std::uint8_t v) { ax = pair(ah(), v); }
    void set_bh(std::uint8_t v) { bx = pair(v, bl()); }
    void set_bl(std::uint8_t v) { bx = pair(bh(), v); }
    void set_ch(std::uint8_t v) { cx = pair(v, cl()); }
    void set_cl(std::uint8_t v) { cx = pair(ch(), v); }
    void set_dh(std::uint8_t v) { dx = pair(v, dl()); }
    void set_dl(std::uint8_t v) { dx = pair(dh(), v); }
};

} // namespace pc
