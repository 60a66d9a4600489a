#include "pc/dos/idle.h"

#include "pc/machine/machine.h"

namespace pc {

namespace {

// What an idle pass uses: the machine's wait.
EventLoop& events() { return machine().events(); }

} // namespace

void release_time_slice(int due_seconds) { events().release_time_slice(due_seconds); }

} // namespace pc
