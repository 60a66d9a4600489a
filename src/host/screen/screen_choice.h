#pragma once

#include <string>
#include <vector>

namespace host {

// Which terminal is the sysop's screen, settled once the door knows every descriptor its caller
// is on. `setting` is ECLA_SCREEN ("" when unset, "tty", "none" or a terminal device);
// `sysop_at_terminal` says the terminal the door was started from is the sysop's (a local run
// asked for on the command line, or a caller on a line the door opened itself, none handed over):
// only then is an unset screen that terminal. `caller_fds` are the descriptors the caller's lines
// are on, whatever their kind (a serial device, a pseudo-terminal's master); `output` is the
// door's standard output. The screen is never a terminal the caller is on.
struct ScreenChoice {
    std::string device; // "tty" or a device path; empty: no screen
    std::string notice; // for standard error: why a screen the sysop named is not used
};
ScreenChoice choose_screen(const std::string& setting, bool sysop_at_terminal, const std::vector<int>& caller_fds,
                           int output);

// True when `fd` and `other` are one connection or lead to one terminal (a serial device however
// named, a pseudo-terminal's slave and its master).
bool same_line(int fd, int other);

} // namespace host
