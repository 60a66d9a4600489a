#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pc/hardware/display.h"

namespace pc {

class Memory;
struct CrtState;

// The sysop's screen plugged into the PC: the display (opened by the host's opener the first time
// it is needed, or none: headless), and what it shows, drawn from video memory.
class SysopScreen {
public:
    // `display`, else `opener` the first time the screen is needed; what it shows is read from
    // `memory` at `video_segment` as `crt` (rows, cursor) describes it.
    SysopScreen(std::unique_ptr<Display> display, DisplayOpener opener, const Memory& memory,
                std::uint16_t video_segment, const CrtState& crt);

    // The screen, opened the first time it is asked for; nullptr: headless.
    Display* display()
    {
        settle();
        return m_display.get();
    }
    // Runs the host's display opener the first time the screen is needed.
    void settle();
    // The screen if it has been opened, without opening it.
    Display* current() const { return m_display.get(); }
    // False until the screen has been asked for (headless or not).
    bool opened() const { return !m_opener; }
    // True when the PC has a local keyboard that someone is at: a screen of the sysop's.
    bool local_keyboard_present();
    // True when someone can see the screen: a screen of the sysop's, or an attached console.
    bool watched();
    // Adds what every wait watches: the display's keyboard (the console's socket among it).
    void watch_keyboard(std::vector<pollfd>& fds) const;

    // What video memory shows, as the sysop's screen draws it.
    Frame frame() const;
    // Shows video memory on the sysop's terminal now, unless it shows that already.
    void show_frame();
    // Keeps what video memory shows now for a screen not opened yet, which shows it first.
    void keep_frame() { m_kept_frame = frame(); }
    // Unplugs the sysop's screen: the terminal is the host's again.
    void close()
    {
        m_opener = nullptr;
        m_display.reset();
    }
    void beep();

private:
    std::unique_ptr<Display> m_display;
    DisplayOpener m_opener; // run once, by settle()
    std::optional<Frame> m_kept_frame;
    Frame m_last_frame;
    const Memory& m_memory;
    std::uint16_t m_video_segment;
    const CrtState& m_crt;
};

} // namespace pc
