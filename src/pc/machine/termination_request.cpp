/*
 * Turns a pending end request into a single halt(0).
 */
#include "pc/machine/termination_request.h"

#include "pc/dos/runtime.h"

namespace pc {

void TerminationRequest::check()
{
    if (m_taken || !requested()) return;
    // Set first: halt's exit chain may call check() again.
    m_taken = true;
    halt(0);
}

} // namespace pc
