#pragma once

#include <sys/types.h>

#include <sys/types.h>

#include <optional>
#include <string>

#include "host/console/console_protocol.h"

namespace host {

// Connects to a door's console socket; -1 and the reason when it cannot. With `owner`, only to a
// socket (never anything else) whose door runs as that user: anything else is closed again, and
// the reason says whose it is.
int connect_console(const std::string& path, std::string& reason, std::optional<uid_t> owner = std::nullopt);
// The user of the process at the other end of a Unix socket.
std::optional<uid_t> peer_uid(int fd);
// The door's first message on `fd`, read within `milliseconds`; nothing when the door did not say
// one or broke the protocol.
std::optional<ConsoleRecord> read_answer(int fd, int milliseconds);

// Attaches the sysop's terminal to the door listening on `path` as its local screen and keyboard
// until Ctrl-] or the door's end; gives the exit code (1, with the reason on standard error, when
// the door refuses or does not run as `owner`). The sysop's terminal never goes to the door: for a
// shell the sysop starts there (ALT-D), the console lends a pseudo-terminal it carries to and from
// the sysop's terminal, and only to a door of the sysop's own user.
int run_attached_console(const std::string& path, uid_t owner);

} // namespace host
