/*
 * Turns the PC's video memory and cursor state into frames for the host's display. settle() runs
 * the opener at most once, while watch_keyboard() and frame() leave an unopened screen unopened.
 * show_frame() presents only when something differs from the last frame it presented.
 */
#include "pc/machine/sysop_screen.h"

#include <cstring>

#include "pc/dos/dos_state.h"
#include "pc/hardware/memory.h"

namespace pc {

SysopScreen::SysopScreen(std::unique_ptr<Display> display, DisplayOpener opener, const Memory& memory,
                         std::uint16_t video_segment, const CrtState& crt)
    : m_display(std::move(display)), m_opener(m_display ? nullptr : std::move(opener)), m_memory(memory),
      m_video_segment(video_segment), m_crt(crt)
{}

void SysopScreen::settle()
{
    if (!m_opener) return;
    // The member is cleared before the call, so a nested settle() returns at once, and an opener
    // that yields no display is not retried.
    const DisplayOpener open = std::move(m_opener);
    m_opener = nullptr;
    m_display = open();
    if (m_display && m_kept_frame) m_display->present(*m_kept_frame);
    m_kept_frame.reset();
}

bool SysopScreen::local_keyboard_present()
{
    const Display* d = display();
    return d && d->has_keyboard();
}

bool SysopScreen::watched()
{
    const Display* d = display();
    return d && d->shows_screen();
}

void SysopScreen::watch_keyboard(std::vector<pollfd>& fds) const
{
    if (m_display && m_display->input_fd() >= 0) fds.push_back({m_display->input_fd(), POLLIN, 0});
}

Frame SysopScreen::frame() const
{
    Frame f;
    f.rows = m_crt.rows;
    const std::size_t bytes = static_cast<std::size_t>(f.columns * f.rows * 2);
    // Segment to linear address: 0xB800 << 4 is 0xB8000; 80 columns by 25 rows at two bytes a cell
    // is 4000 bytes.
    const std::uint8_t* video = m_memory.at(std::uint32_t{m_video_segment} << 4, bytes);
    f.cells.assign(video, video + bytes);
    f.cursor_column = m_crt.cursor_column;
    f.cursor_row = m_crt.cursor_row;
    // Bit 0x2000 of the shape hides the cursor: 0x0607 shows it, 0x2000 does not.
    f.cursor_visible = (m_crt.cursor_shape & 0x2000) == 0;
    return f;
}

void SysopScreen::show_frame()
{
    if (!display()) return;
    const std::size_t bytes = static_cast<std::size_t>(80 * m_crt.rows * 2);
    const std::uint8_t* video = m_memory.at(std::uint32_t{m_video_segment} << 4, bytes);
    const bool visible = (m_crt.cursor_shape & 0x2000) == 0;
    const Frame& last = m_last_frame;
    // The size test must precede memcmp, which would otherwise read past a shorter last frame.
    if (last.rows == m_crt.rows && last.cells.size() == bytes && std::memcmp(last.cells.data(), video, bytes) == 0 &&
        last.cursor_column == m_crt.cursor_column && last.cursor_row == m_crt.cursor_row &&
        last.cursor_visible == visible)
        return;
    m_last_frame = frame();
    m_display->present(m_last_frame);
}

void SysopScreen::beep()
{
    settle();
    if (m_display) m_display->beep();
}

} // namespace pc
