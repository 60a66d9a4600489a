#pragma once

#include <cstdint>
#include <string_view>

#include "pc/dos/byte_string.h"

namespace ecla {

// The door's one way of talking to the caller: every text goes to the caller's terminal (unless
// the call is local) and to the sysop's local screen.
void send_raw(std::string_view text);
void send_raw_char(std::uint8_t b);
bool receive_char(char& c);

void console_write(std::string_view text);
void console_write_line(std::string_view text = {});
void more_prompt();
void mask_digits(pc::Text& text);
void console_clear_screen();
void console_goto(int column, int row);

void local_text_color(int colour);
void local_text_background(int colour);
void set_foreground(int colour);
void set_background(int colour);

bool key_waiting();
// One key, never 0 or 01h, not echoed; the caller's cursor keys arrive as 05h, 18h, 04h, 13h.
char read_key();
char read_line_key();
pc::Text next_stacked_answer();
// One edited line of at most 255 characters, echoed; ";" stacks further answers.
pc::Text read_line();

} // namespace ecla
