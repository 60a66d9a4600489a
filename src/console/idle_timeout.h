#pragma once

namespace ecla {

// The idle time-out of IDLE: a key from either side starts the count again.
void idle_key_seen();
// Brings the count up to the clock at a key wait: the caller is warned one minute before the
// limit, and at the limit the call ends (exit code 0). Nothing happens without an IDLE limit.
void check_idle();

} // namespace ecla
