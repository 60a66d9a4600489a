#include "pc/dos/idle.h"

#include "pc/machine/machine.h"

namespace pc {

void release_time_slice(int due_seconds) { machine().events().release_time_slice(due_seconds); }

} // namespace pc
