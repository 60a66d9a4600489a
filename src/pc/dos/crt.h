#pragma once

#include <cstdint>
#include <string_view>

#include "pc/dos/byte_string.h"

namespace pc {

// Text modes of the screen library.
namespace TextModes {
inline constexpr int bw40 = 0;
inline constexpr int co40 = 1;
inline constexpr int bw80 = 2;
inline constexpr int co80 = 3;
inline constexpr int mono = 7;
inline constexpr int font8x8 = 0x100;
} // namespace TextModes

// Plain text output into the text window in the current colours: BEL sounds the speaker, BS moves
// left (not past the window edge), CR to column 1, LF down with scrolling; every other byte is its
// glyph. Escape sequences are never interpreted.
void crt_write(std::string_view text);
void crt_write_line(std::string_view text = {});
void crt_goto(int column, int row); // relative to the window; outside it nothing moves
int crt_where_x();                  // relative to the window, 1-based
int crt_where_y();
void crt_window(int left, int top, int right, int bottom);
void crt_clear_screen(); // clears the window, cursor to its top left
void crt_clear_eol();
void crt_text_color(int colour);      // above 15: low four bits with blink
void crt_text_background(int colour); // low three bits
std::uint8_t crt_text_attr();
void crt_text_mode(int mode); // clears the screen, full window, light grey on black
int crt_last_mode();
int crt_screen_rows();

bool crt_key_pressed();
// True when the PC has a local keyboard (the sysop's screen); a headless PC has none. Asking
// settles the local screen, so a program asks once its lines are set up.
bool crt_local_keyboard();
// Waits for one key byte (an extended key gives 0, then its scan code on the next call).
char crt_read_key();
// Line input on the local keyboard, echoed, BS edits, ended by ENTER; keeps Cap characters.
void crt_read_line_text(std::string& line, std::size_t keep);
template <std::size_t Cap>
void crt_read_line(ByteString<Cap>& line)
{
    std::string text;
    crt_read_line_text(text, Cap);
    line = text;
}

} // namespace pc
