#include "pc/dos/idle.h"

#include "pc/machine/machine.h"

namespace pc {

// Passes the idle call to the machine, which does the waiting.
void release_time_slice() { machine().release_time_slice(); }

} // namespace pc
