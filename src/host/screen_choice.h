#pragma once

#include <string>
#include <vector>

namespace host {

// Which terminal is the sysop's screen, settled once the door knows every descriptor its caller
// is on. `setting` is ECLA_SCREEN ("" when unset, "tty", "none" or a terminal device);
// `handed_over` says a line is a connection someone else opened (stdio, fd:), as a board that
// runs on the terminal the door was started from hands over; `output` is the door's standard
// output. The screen is never a terminal the caller is on.
struct ScreenChoice {
    std::string device; // "tty" or a device path; empty: no screen
    std::string notice; // for standard error: why a screen the sysop named is not used
};
ScreenChoice choose_screen(const std::string& setting, bool handed_over, const std::vector<int>& caller_fds,
                           int output);

} // namespace host
