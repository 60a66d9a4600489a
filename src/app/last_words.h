#pragma once

#include <array>

#include "pc/dos/byte_string.h"

namespace pc {
class FileChanges;
}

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

// Completes the save an interrupted door left, unless another program holds the lock.
void complete_interrupted_save();
void read_site_file();
void show_title_screen();
// Each adds its file to the save, which makes them in this order: the comment files rewritten, a
// failure a run-time error; the bulletins appended unchecked, the plain one only after the colour one.
void write_color_comment(pc::FileChanges& save);
void write_plain_comment(pc::FileChanges& save);
void append_color_bulletin(pc::FileChanges& save);
void append_plain_bulletin(pc::FileChanges& save);
// The whole flow: start-up, title, entry, confirmation, files; ends with a halt.
void last_words_main();

} // namespace ecla
