#include "console/wait_key.h"
#include "call/call_end.h"

#include <algorithm>
#include <cstdint>

#include "call/door_context.h"
#include "console/console.h"
#include "console/idle_timeout.h"
#include "console/status_line.h"
#include "console/sysop_keys.h"
#include "pc/dos/crt.h"
#include "pc/dos/idle.h"
#include "pc/dos/runtime.h"
#include "serial/port.h"

namespace ecla {

namespace {

constexpr std::uint16_t status_interval = 1000;

// A local key: an ordinary byte, or 0 and a scan code; sysop keys are acted on and give 0.
char take_local_key()
{
    const char first = pc::crt_read_key();
    if (first != 0) return first;
    if (!pc::crt_key_pressed()) return 0;
    const auto scan = static_cast<std::uint8_t>(pc::crt_read_key());
    if (handle_sysop_key(scan)) return 0;
    return static_cast<char>(scan);
}

std::uint32_t second_of_day()
{
    const pc::TimeOfDay now = pc::get_time();
    return now.hour * 3600u + now.minute * 60u + now.second;
}

// What the key wait has due next, in seconds of the clock from the one under way: the next minute
// of the time left (the time limit falls on one), or the idle time-out's next notice. A screen
// that someone sees wakes the wait every second all the same.
int seconds_to_next_due()
{
    std::uint32_t due = pc::unwatched_wake_limit_s;
    if (ctx.config.status_line_on) due = std::min(due, static_cast<std::uint32_t>(seconds_to_next_minute_left()));
    if (const auto idle = seconds_to_idle_notice()) due = std::min(due, *idle);
    return static_cast<int>(std::max(due, 1u));
}

} // namespace

char wait_key()
{
    ctx.console.key_from_remote = false;
    char key = 0;
    std::uint16_t counter = 0;
    std::uint32_t last_second = second_of_day();
    for (;;) {
        if (!ctx.call.local_mode && !port_carrier()) {
            pc::crt_write_line();
            pc::crt_write_line("Carrier Dropped, returning to BBS.");
            note_call_end(CallEnd::hung_up, "Carrier Dropped, returning to BBS.");
            pc::halt(0);
        }
        bool held = false;
        if (!ctx.call.local_mode) {
            char c;
            if (ctx.console.caller_byte_held) {
                key = ctx.console.held_caller_byte;
                ctx.console.caller_byte_held = false;
                ctx.console.key_from_remote = true;
                held = true;
            } else if (receive_char(c)) {
                key = c;
                ctx.console.key_from_remote = true;
            }
        }
        bool local_seen = false;
        // A caller's byte held back for a local key goes before the next one: a sysop's keys
        // never keep the caller's waiting for more than a key.
        if (!held && pc::crt_key_pressed()) {
            local_seen = true;
            const char local = take_local_key();
            if (local != 0) {
                // Both sides typed in the same pass: the local key goes first, the caller's byte waits.
                if (key != 0) {
                    ctx.console.held_caller_byte = key;
                    ctx.console.caller_byte_held = true;
                }
                key = local;
                ctx.console.key_from_remote = false;
            }
        }
        if (ctx.config.status_line_on) {
            ++counter;
            // Also when the clock's second has moved on: an idle door's passes are longer than a
            // millisecond, and the countdown must still move every second. A whole second of the
            // day: a headless door's pass may come a whole minute after the last.
            const std::uint32_t second = second_of_day();
            if (counter == 1 || second != last_second) {
                update_status_line();
                last_second = second;
            }
            if (counter == status_interval) counter = 0;
        }
        // Counted from after a sysop key's function has run: the sysop was busy until then.
        if (key != 0 || local_seen) idle_key_seen();
        else check_idle();
        // More local keys queued behind this one (a paste, a flood from a console): the pass gives
        // the idle pass its turn all the same, so that what the caller is owed leaves now. With
        // keys waiting it does not wait.
        if (local_seen && pc::crt_key_pressed()) pc::release_time_slice();
        if (key != 0) return key;
        if (!local_seen) pc::release_time_slice(seconds_to_next_due());
    }
}

} // namespace ecla
