#include "pc/dos/idle.h"

#include "pc/machine/machine.h"

namespace pc {

void release_time_slice()
{
    Machine& m = machine();
    if (termination_requested()) halt(0);
    // Giving up the slice is where a raised device interrupt gets its turn.
    m.cpu.take_pending_interrupt();
    if (!m.time_slice_release || m.input_waiting()) return;
    if (m.on_idle) {
        m.sync_display();
        m.on_idle();
        return;
    }
    m.idle(m.idle_slice_ms());
}

} // namespace pc
