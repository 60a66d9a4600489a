#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/lines/line.h"
#include "host/lines/translating_line.h"
#include "pc/program_name.h"

namespace host {

// Opens the line an ECLA_COMn value names ("none" gives no line: nullptr and no error).
// On failure gives nullptr and the message in `error`, without the variable's name in front.
// listen and pty wait here for their caller; `name` (the variable's name) starts the line they
// print on standard error about it. connect: connects here, and its failure is the error.
std::shared_ptr<Line> open_line(std::string_view value, std::string& error, std::string_view name = pc::program_name);

// What the door does while a listen or pty line waits for its caller: `fd` is watched beside the
// line and `serve` called when it is readable (the console socket answers there); `waiting` hears
// the line's variable name and what it waits on ("127.0.0.1:2323"), and an empty one when the wait
// is over.
struct CallerWaitWatch {
    int fd = -1;
    std::function<void()> serve;
    std::function<void(std::string_view name, const std::string& on)> waiting;
};
void set_caller_wait_watch(CallerWaitWatch watch);

// The lines open_line has written to standard error so far (a listen or pty line's wait), taken,
// without their line ends: the call log says them too.
std::vector<std::string> take_written_notices();
// Whether a line's wait says so on standard error (true until told): not where standard error is
// the caller's to read, such as a board's pipe beside a caller on standard I/O. The console still
// shows what the door waits on.
void set_notices_to_standard_error(bool allowed);

// The caller's line as the door takes it: open_line's connection, byte for byte, inside the
// translation its options ask for (Enter as one CR and DEL as BS always; ",del", ",utf8",
// ",utf8=auto", ",cp437"). The same on every line kind. A line whose terminal is to be asked
// decides nothing, and lets nothing in, until settle_caller_line has run.
std::shared_ptr<Line> open_caller_line(std::string_view value, std::string& error,
                                       std::string_view name = pc::program_name);

// Asks the terminal on a line open_caller_line gave, if it is to be asked, waiting through `wait`:
// on the main line, before the door writes to it. Any other line is left as it is.
void settle_caller_line(Line* line, const LineWait& wait);

// The caller's line on a descriptor a board left open for the door (a DOOR32 handle), inside the
// same translation as open_caller_line's. The connection is the board's: on a socket `telnet`
// strips and answers the peer's telnet without starting a negotiation of its own, a terminal
// carries plain bytes whatever `telnet` says, and the socket's options and the terminal's modes
// are given back when the line goes. Anything but a socket, pipe or terminal is refused, with
// the reason in `error`.
std::shared_ptr<Line> open_handed_over_line(int fd, bool telnet, std::string& error);

} // namespace host
