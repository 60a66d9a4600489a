#pragma once

#include <string_view>

namespace pc {

// Writes `text` and a line end to the program's standard error (DOS handle 2), which a board that
// started the door keeps in its log.
void write_error_line(std::string_view text);

} // namespace pc
