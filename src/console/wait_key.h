#pragma once

namespace ecla {

// The door's innermost input loop: watches the carrier, takes the caller's bytes and the local
// keys, acts on the sysop keys and services the status line. Never returns 0.
char wait_key();

} // namespace ecla
