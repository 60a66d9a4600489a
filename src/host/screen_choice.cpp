/*
 * Picks the sysop's screen by opening the candidate terminal briefly and comparing it with each
 * descriptor the caller is on.
 */
#include "host/screen_choice.h"

#include <fcntl.h>
#include <unistd.h>

#include "host/connection.h"

namespace host {

ScreenChoice choose_screen(const std::string& setting, bool handed_over, const std::vector<int>& caller_fds, int output)
{
    const bool named = !setting.empty();
    const std::string screen = named ? setting : (::isatty(output) && !handed_over) ? "tty" : "none";
    if (screen == "none") return {};
    const std::string path = screen == "tty" ? "/dev/tty" : screen;
    // Opened only to be compared: a terminal that cannot be opened is the presenter's to report.
    const int probe = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // A named terminal that will not open is still passed on; one picked by default is dropped
    // silently.
    if (probe < 0) return named ? ScreenChoice{screen, {}} : ScreenChoice{};
    bool callers = false;
    for (const int fd : caller_fds) callers = callers || same_connection(probe, fd);
    ::close(probe);
    if (!callers) return {screen, {}};
    // Only a screen asked for by name earns a notice.
    if (!named) return {};
    return {{}, "ECLA_SCREEN: " + path + " is the caller's terminal, not the sysop's: the door runs without a screen"};
}

} // namespace host
