#pragma once

#include <array>

#include "pc/dos/byte_string.h"

namespace ecla {

// The application's variables, alive for the whole run.
struct LastWords {
    std::array<pc::Text, 3> phrase_lines;
    pc::Text site_name;
    char bulletin_flag = 0;
    char confirm_answer = 0;
    pc::Text scratch_line;
};
extern LastWords app;

void read_site_file();
void show_title_screen();
void write_color_comment();
void write_plain_comment();
// Each gives false when the bulletin could not be written (nothing more is written after that).
bool append_color_bulletin();
bool append_plain_bulletin();
// The whole flow: start-up, title, entry, confirmation, files; ends with a halt.
void last_words_main();

} // namespace ecla
