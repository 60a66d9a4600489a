#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pc/dos/byte_string.h"
#include "pc/dos/text_file.h"
#include "util/text_utils.h"

namespace ecla {

// Where the drop file `name` is looked up: in the directory ECLA_DROP names, else the current one.
std::string drop_file_path(std::string_view name);

// Opens a drop file (looked up as drop_file_path says) for reading; when it cannot be opened,
// shows `failure` on the local screen and ends the program (exit code 0).
void open_drop_file(pc::TextFile& file, std::string_view name, std::string_view failure);
void open_drop_file(pc::ByteFile& file, std::string_view name, std::string_view failure);
// Opens the first of `names` that is there (each looked up as drop_file_path says) and gives its
// name; a name that is there but is no file to read ends the search. When none can be opened,
// shows `failure` on the local screen and ends the program (exit code 0).
std::string open_first_drop_file(pc::TextFile& file, const std::vector<std::string>& names, std::string_view failure);
// Ends the program as a drop file that cannot be opened does: `failure`, then `why`, on the local
// screen and in the call log, exit code 0.
[[noreturn]] void refuse_drop_file(std::string_view failure, std::string_view why);

// Whether a parameter that becomes part of a drop file's name would lead out of the drop
// directory: it holds a slash, a backslash or "..".
bool names_a_path(std::string_view text);

// The next line of an open drop file (255 characters kept); past the end, an empty line.
pc::Text next_line(pc::TextFile& file);
void skip_lines(pc::TextFile& file, int count);

// A single character read as a number: a digit gives its value, anything else 0.
std::uint8_t one_character_number(char c);
// The fourth character of a port text ("COM2") as a number; 0 for a shorter text.
std::uint8_t fourth_character_number(std::string_view text);

// A number of minutes for the signed 16-bit time: a value that fits is kept, one beyond the range
// is taken as its nearest end (40000 gives 32767), never wrapped into a time of the other sign.
std::int16_t minutes_field(std::int64_t value);

} // namespace ecla
