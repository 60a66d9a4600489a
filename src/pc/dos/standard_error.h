#pragma once

#include <string_view>

namespace pc {

// Writes one line to the program's standard error (DOS handle 2).
//
// The machine keeps the line (DosState::write_standard_error, with the lines the run-time and the
// machine write about the run); the entry point takes them after the run (take_standard_error)
// and writes them to the process's standard error, in UTF-8. They cannot go out as they are
// written:
// - while the program runs, the sysop's screen may be the terminal standard error goes to;
// - the call log's said= field is made of them, after the program has ended;
// - a caller's terminal on stdio is in raw mode until its line is closed, as the machine goes;
// - where standard error is the caller's own connection they are not written at all (they stay
//   in the call log), and only the host can tell that, once the run is over: a handle the door
//   took over from a drop file during the run counts.
void write_standard_error(std::string_view line);

} // namespace pc
