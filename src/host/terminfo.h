#pragma once

namespace host {

// True when the terminfo database describes terminal type `term` (asked for the terminal on `fd`).
// Asked before newterm, which leaks memory when it fails.
bool terminfo_describes(const char* term, int fd);

} // namespace host
