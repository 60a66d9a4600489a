/*
 * Queries terminfo directly, once through a temporary terminal entry that leaves curses' current
 * one in place, and once through the current terminal to build control bytes for the caller to
 * write.
 */
#include "host/screen/terminfo.h"

#include <curses.h>
#include <term.h>

namespace host {

std::string terminfo_problem(const char* term, int fd)
{
    TERMINAL* const previous = cur_term;
    int status = 0;
    if (setupterm(term, fd, &status) != OK) return std::string("unknown terminal type ") + term;
    TERMINAL* const probe = cur_term;
    // The result is tested before del_curterm frees the entry that holds it; tigetstr returns -1
    // for a name that is not a string capability.
    char* const move = tigetstr("cup");
    const bool moves = move && move != reinterpret_cast<char*>(-1);
    set_curterm(previous);
    del_curterm(probe);
    if (!moves) return std::string("terminal type ") + term + " cannot move the cursor";
    return {};
}

namespace {

// A capability of the current terminal, or nullptr when it has none.
const char* capability(const char* name)
{
    char* const text = tigetstr(name);
    return text == reinterpret_cast<char*>(-1) ? nullptr : text;
}

} // namespace

std::string full_scroll_region(int rows)
{
    const char* const region = capability("csr");
    if (!region || rows < 1) return {};
    const char* const save = capability("sc");
    const char* const restore = capability("rc");
    const char* const move = capability("cup");
    std::string out;
    if (save && restore) out += save;
    // Rows count from 0, so 25 rows give the region 0 to 24.
    out += tiparm(region, 0, rows - 1);
    if (save && restore) out += restore;
    else if (move) out += tiparm(move, rows - 1, 0);
    return out;
}

} // namespace host
