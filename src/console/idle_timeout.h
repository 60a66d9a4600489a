#pragma once

#include <cstdint>
#include <optional>

namespace ecla {

// The idle time-out of IDLE: a key from either side starts the count again.
void idle_key_seen();
// Brings the count up to the clock at a key wait: the caller is warned one minute before the
// limit, and at the limit the call ends (exit code 0). Nothing happens without an IDLE limit.
void check_idle();
// Seconds of the clock, from the one under way, until check_idle has its next notice due (the
// warning or the end), as the count stood at the last check; nothing without an IDLE limit.
std::optional<std::uint32_t> seconds_to_idle_notice();

} // namespace ecla
