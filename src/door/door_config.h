#pragma once

#include <string_view>

#include "pc/dos/byte_string.h"

namespace ecla {

// Reads the door configuration file into ctx, every setting at its default first; may halt.
void read_door_config(std::string_view name);
// Word n (1 to 3) of a line, upper-cased; empty when the line has fewer words.
pc::Text config_word(std::string_view line, int n);
// 0 for a comment line, otherwise the number of words among the first three.
int config_word_count(std::string_view line);
// Reports an invalid line on the local screen and halts.
[[noreturn]] void config_error(std::string_view line);

} // namespace ecla
