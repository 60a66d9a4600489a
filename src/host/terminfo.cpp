/*
 * Probes with setupterm, whose status pointer makes a failure return instead of ending the
 * process, then restores cur_term.
 */
#include "host/terminfo.h"

#include <curses.h>
#include <term.h>

namespace host {

bool terminfo_describes(const char* term, int fd)
{
    TERMINAL* const previous = cur_term;
    int status = 0;
    if (setupterm(term, fd, &status) != OK) return false;
    TERMINAL* const probe = cur_term;
    set_curterm(previous);
    del_curterm(probe);
    return true;
}

} // namespace host
