#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace pc {

class Display;

// The BIOS keyboard buffer: the keys the sysop typed at the local keyboard, in order, until the
// program reads them (an extended key is a 0 and its scan code).
class KeyboardBuffer {
public:
    // How many bytes of local keys wait at most; more are dropped.
    static constexpr std::size_t room = 1024;

    std::deque<std::uint8_t>& keys() { return m_keys; }
    bool empty() const { return m_keys.empty(); }
    // Takes what the display's keyboard has typed into the buffer (nothing without a display).
    void take_from(Display* display);

private:
    std::deque<std::uint8_t> m_keys;
};

} // namespace pc
