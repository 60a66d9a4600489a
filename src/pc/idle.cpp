/*
 * Lets a waiting program idle unless input is there, after checking first for a termination
 * request.
 */
#include "pc/idle.h"

#include "pc/machine.h"

namespace pc {

void release_time_slice()
{
    Machine& m = machine();
    if (termination_requested()) halt(0);
    if (!m.time_slice_release || m.input_waiting()) return;
    if (m.on_idle) {
        m.sync_display();
        m.on_idle();
        return;
    }
    m.idle(m.idle_slice_ms());
}

} // namespace pc
