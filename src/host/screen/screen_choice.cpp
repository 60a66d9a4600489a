/*
 * Tests the candidate terminal by opening it briefly and comparing it with the caller's
 * descriptors; a match leaves the door without a screen, and gives a notice when the setting had
 * named that terminal.
 */
#include "host/screen/screen_choice.h"

#include <fcntl.h>
#include <unistd.h>

#include "host/lines/connection.h"

namespace host {

bool same_line(int fd, int other) { return same_connection(fd, other) || same_terminal(fd, other); }

ScreenChoice choose_screen(const std::string& setting, bool sysop_at_terminal, const std::vector<int>& caller_fds,
                           int output)
{
    // An explicit "tty" counts as named, so unlike an unset screen it is tried even when output is
    // not a terminal.
    const bool named = !setting.empty();
    const std::string screen = named ? setting : (::isatty(output) && sysop_at_terminal) ? "tty" : "none";
    if (screen == "none") return {};
    const std::string path = screen == "tty" ? "/dev/tty" : screen;
    // Opened only to be compared: a terminal that cannot be opened is the presenter's to report.
    const int probe = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return named ? ScreenChoice{screen, {}} : ScreenChoice{};
    bool callers = false;
    for (const int fd : caller_fds) callers = callers || same_line(probe, fd);
    ::close(probe);
    if (!callers) return {screen, {}};
    if (!named) return {};
    return {{}, "ECLA_SCREEN: " + path + " is the caller's terminal, not the sysop's: the door runs without a screen"};
}

} // namespace host
