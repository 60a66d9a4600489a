#pragma once

#include <string>
#include <string_view>

namespace host {

// A door's message file as UTF-8 text for a host terminal: line ends as "\n", glyphs for every
// other byte, and, when `colours` is set, its ANSI colour sequences kept (every other escape
// sequence dropped) with the colours reset at the end. Stops at a DOS end-of-file mark.
std::string message_file_text(std::string_view bytes, bool colours);

// Prints the last words kept in node directory `directory`: the colour file on a terminal
// (`terminal`), the plain one otherwise; `bulletins`: the bulletin instead. Gives the exit code.
int show_last_words(const std::string& directory, bool bulletins, bool terminal);

} // namespace host
