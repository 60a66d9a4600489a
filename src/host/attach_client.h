#pragma once

#include <optional>
#include <string>

#include "host/console_protocol.h"

namespace host {

// Connects to a door's console socket; -1 and the reason when it cannot.
int connect_console(const std::string& path, std::string& reason);
// The door's first message on `fd`, read within `milliseconds`; nothing when the door did not say
// one or broke the protocol.
std::optional<ConsoleRecord> read_answer(int fd, int milliseconds);

// Attaches the sysop's terminal to the door listening on `path` as its local screen and keyboard
// until Ctrl-] or the door's end; gives the exit code (1, with the reason on standard error, when
// the door refuses).
int run_attached_console(const std::string& path);

} // namespace host
