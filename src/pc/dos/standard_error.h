#pragma once

#include <string_view>

namespace pc {

// Writes one line to the program's standard error (DOS handle 2). The machine keeps the lines and
// the entry point hands them to the host once the sysop's terminal is its own again.
void write_standard_error(std::string_view line);

} // namespace pc
