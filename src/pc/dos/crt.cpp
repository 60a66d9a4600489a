/*
 * Writes characters straight into the PC's text memory as pairs of character and attribute, with
 * mode, window, cursor and colour kept in one shared CrtState. Text goes through put_char, which
 * moves the cursor, wraps at the window's right edge and scrolls only the window. Window edges are
 * stored 1-based and the cursor 0-based, both absolute, so the functions convert between these and
 * the callers' window-relative positions. Key input waits on the machine's events before it takes
 * a byte from the keyboard buffer.
 */
#include "pc/dos/crt.h"

#include <algorithm>
#include <cstring>

#include "pc/dos/idle.h"
#include "pc/machine/machine.h"

namespace pc {

namespace {

// What the CRT services use: DOS's CRT state (mode, window, cursor, colours), the adapter's text
// memory and kind, the sysop's screen, the keyboard buffer and the machine's wait for a key.
struct Parts {
    CrtState& crt;
    Memory& memory;
    std::uint16_t video_segment;
    Adapter adapter;
    SysopScreen& screen;
    KeyboardBuffer& keyboard;
    EventLoop& events;
};

Parts parts()
{
    Machine& m = machine();
    return {m.dos().crt(),
            m.hardware().memory(),
            m.hardware().video_segment(),
            m.settings().video,
            m.screen(),
            m.keyboard(),
            m.events()};
}

CrtState& state() { return parts().crt; }

// Takes an absolute, 0-based position and does not check it; callers keep it on the screen. Each
// cell is two bytes, 80 cells to a row: column 5 of row 2 lies (2 * 80 + 5) * 2 = 330 bytes into
// the segment.
std::uint8_t* cell(int column, int row)
{
    const Parts p = parts();
    const std::uint32_t base = std::uint32_t{p.video_segment} << 4;
    return p.memory.at(base + static_cast<std::uint32_t>((row * 80 + column) * 2), 2);
}

void fill_row(int row, int from, int to, std::uint8_t attr)
{
    for (int c = from; c <= to; ++c) {
        std::uint8_t* p = cell(c, row);
        p[0] = ' ';
        p[1] = attr;
    }
}

void scroll_up()
{
    CrtState& s = state();
    const int left = s.window_left - 1, right = s.window_right - 1;
    // Goes from the top down, so each row is copied before it is overwritten. A window one row
    // high skips the loop and is only blanked.
    for (int r = s.window_top - 1; r < s.window_bottom - 1; ++r)
        std::memmove(cell(left, r), cell(left, r + 1), static_cast<std::size_t>((right - left + 1) * 2));
    fill_row(s.window_bottom - 1, left, right, s.text_attr);
}

void line_feed()
{
    CrtState& s = state();
    if (s.cursor_row >= s.window_bottom - 1) scroll_up();
    else ++s.cursor_row;
}

void put_char(std::uint8_t c)
{
    CrtState& s = state();
    switch (c) {
    case 0x07: parts().screen.beep(); return;
    case 0x08:
        if (s.cursor_column > s.window_left - 1) --s.cursor_column;
        return;
    case 0x0D: s.cursor_column = s.window_left - 1; return;
    case 0x0A: line_feed(); return;
    default: break;
    }
    std::uint8_t* p = cell(s.cursor_column, s.cursor_row);
    p[0] = c;
    p[1] = s.text_attr;
    // Wraps as soon as the last column is filled, not at the next character, so writing the
    // window's bottom right cell scrolls at once.
    if (++s.cursor_column > s.window_right - 1) {
        s.cursor_column = s.window_left - 1;
        line_feed();
    }
}

int rows_for_mode(int mode)
{
    if ((mode & TextModes::font8x8) == 0) return 25;
    switch (parts().adapter) {
    case Adapter::vga: return 50;
    case Adapter::ega:
    case Adapter::ega_mono: return 43;
    default: return 25;
    }
}

} // namespace

void crt_write(std::string_view text)
{
    for (char c : text) put_char(static_cast<std::uint8_t>(c));
}

void crt_write_line(std::string_view text)
{
    crt_write(text);
    put_char('\r');
    put_char('\n');
}

void crt_goto(int column, int row)
{
    CrtState& s = state();
    // Both numbers are 1-based and the cursor is 0-based: window_left 11 and column 5 give 14.
    const int x = s.window_left - 1 + column - 1;
    const int y = s.window_top - 1 + row - 1;
    if (column < 1 || row < 1 || x > s.window_right - 1 || y > s.window_bottom - 1) return;
    s.cursor_column = x;
    s.cursor_row = y;
}

// Undoes the conversion in crt_goto: cursor column 14 in a window starting at 11 gives 14 - 11 + 2
// = 5.
int crt_where_x() { return state().cursor_column - state().window_left + 2; }
int crt_where_y() { return state().cursor_row - state().window_top + 2; }

void crt_window(int left, int top, int right, int bottom)
{
    CrtState& s = state();
    // A refused window leaves the old one and the cursor as they were. These limits keep later
    // cell addresses within the 80 columns and the mode's rows.
    if (left < 1 || top < 1 || left > right || top > bottom || right > 80 || bottom > s.rows) return;
    s.window_left = left;
    s.window_top = top;
    s.window_right = right;
    s.window_bottom = bottom;
    s.cursor_column = left - 1;
    s.cursor_row = top - 1;
}

void crt_clear_screen()
{
    CrtState& s = state();
    for (int r = s.window_top - 1; r <= s.window_bottom - 1; ++r)
        fill_row(r, s.window_left - 1, s.window_right - 1, s.text_attr);
    s.cursor_column = s.window_left - 1;
    s.cursor_row = s.window_top - 1;
}

void crt_clear_eol()
{
    CrtState& s = state();
    fill_row(s.cursor_row, s.cursor_column, s.window_right - 1, s.text_attr);
}

void crt_text_color(int colour)
{
    // Colour 20 becomes 0x84, colour 4 with the blink bit. The mask 0x70 below keeps only the
    // background, so a colour up to 15 also ends blinking.
    if (colour > 15) colour = (colour & 0x0F) | 0x80;
    state().text_attr = static_cast<std::uint8_t>((state().text_attr & 0x70) | (colour & 0x8F));
}

void crt_text_background(int colour)
{
    state().text_attr = static_cast<std::uint8_t>((state().text_attr & 0x8F) | ((colour & 0x07) << 4));
}

std::uint8_t crt_text_attr() { return state().text_attr; }

void crt_text_mode(int mode)
{
    // What the screen showed stays on the sysop's terminal for a moment, as on a real monitor
    // (a screen not opened yet is shown it first when it opens).
    const Parts p = parts();
    if (p.screen.opened()) p.screen.show_frame();
    else p.screen.keep_frame();
    CrtState& s = p.crt;
    s.mode = mode;
    // Set before the window and the clearing loop, which both take their height from it.
    s.rows = rows_for_mode(mode);
    s.text_attr = 0x07;
    s.window_left = 1;
    s.window_top = 1;
    s.window_right = 80;
    s.window_bottom = s.rows;
    for (int r = 0; r < s.rows; ++r) fill_row(r, 0, 79, 0x07);
    s.cursor_column = 0;
    s.cursor_row = 0;
    s.cursor_shape = (mode & TextModes::font8x8) ? 0x0607 : (p.video_segment == 0xB000 ? 0x0B0C : 0x0607);
}

int crt_last_mode() { return state().mode; }
int crt_screen_rows() { return state().rows; }

bool crt_key_pressed() { return parts().events.local_key_waiting(); }

bool crt_local_keyboard() { return parts().screen.local_keyboard_present(); }

char crt_read_key()
{
    // An event need not bring a key, so the buffer is tested again after each wait; front() needs
    // a key to be there.
    const Parts p = parts();
    while (!p.events.local_key_waiting()) p.events.wait_for_event(-1);
    const auto c = static_cast<char>(p.keyboard.keys().front());
    p.keyboard.keys().pop_front();
    return c;
}

void crt_read_line_text(std::string& line, std::size_t keep)
{
    line.clear();
    for (;;) {
        const char c = crt_read_key();
        if (c == 0) {
            // Takes the scan code too, which would otherwise enter the line as a typed character.
            crt_read_key(); // an extended key does nothing at a line prompt
            continue;
        }
        if (c == '\r') break;
        if (c == '\b') {
            if (!line.empty()) {
                line.pop_back();
                // BS alone only moves the cursor, so a blank overwrites the character and a second
                // BS steps back.
                crt_write("\b \b");
            }
            continue;
        }
        // A character beyond the limit is neither kept nor echoed, so the screen shows just what
        // the line holds.
        if (line.size() < keep) {
            line.push_back(c);
            crt_write(std::string_view(&c, 1));
        }
    }
    crt_write_line();
}

} // namespace pc
