#pragma once

#include <string>

namespace host {

// Why terminal type `term` (asked for the terminal on `fd`) cannot hold the door's screen: not in the
// terminfo database, or without cursor addressing; empty when it can. Asked before newterm, which
// leaks memory when it fails.
std::string terminfo_problem(const char* term, int fd);

// The current terminal's bytes that set its scroll region to all of its `rows` rows and leave the
// cursor where it was (on the last row when the terminal cannot save it); empty without a scroll region.
std::string full_scroll_region(int rows);

} // namespace host
