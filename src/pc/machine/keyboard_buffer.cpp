#include "pc/machine/keyboard_buffer.h"

#include <string>

#include "pc/hardware/display.h"

namespace pc {

void KeyboardBuffer::take_from(Display* display)
{
    if (!display) return;
    std::string keys;
    display->read_keys(keys);
    // Keys beyond what the keyboard holds are dropped, as a full keyboard buffer drops them: a flood
    // from the sysop's side costs its own keys, never the door's memory or its caller's turn.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::size_t length = keys[i] == '\0' && i + 1 < keys.size() ? 2 : 1; // an extended key stays whole
        if (m_keys.size() + length <= room)
            for (std::size_t j = i; j < i + length; ++j) m_keys.push_back(static_cast<std::uint8_t>(keys[j]));
        i += length - 1;
    }
}

} // namespace pc
