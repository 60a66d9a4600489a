/*
 * Counts the seconds since the last key in ctx.idle and ends the call when the count reaches the
 * configured limit. wait_key restarts the count on a key, brings it up to date on a pass without
 * one, and then asks how long it may sleep before the next notice.
 */
#include "console/idle_timeout.h"

#include <cstdint>

#include "call/call_end.h"
#include "call/door_context.h"
#include "console/console.h"
#include "pc/dos/crt.h"
#include "pc/dos/runtime.h"

namespace ecla {

namespace {

constexpr std::uint32_t seconds_per_day = 24u * 3600u;
constexpr std::uint32_t warning_seconds = 60;

std::uint32_t second_of_day()
{
    const pc::TimeOfDay now = pc::get_time();
    return now.hour * 3600u + now.minute * 60u + now.second;
}

// The door's own lines start at the left margin, whatever the caller was typing.
void write_notice(std::string_view text)
{
    if (pc::crt_where_x() > 1) console_write_line();
    console_write_line(text);
}

} // namespace

void idle_key_seen()
{
    ctx.idle.idle_seconds = 0;
    ctx.idle.idle_clock = second_of_day();
    ctx.idle.idle_counting = true;
    ctx.idle.idle_warned = false;
}

void check_idle()
{
    if (ctx.call.idle_limit == 0) return;
    if (!ctx.idle.idle_counting) {
        idle_key_seen();
        return;
    }
    // With a last check at second 86390 and the clock now at 5, the step is (5 + 86400 - 86390) %
    // 86400 = 15 seconds.
    const std::uint32_t now = second_of_day();
    // Counted in steps from one wait to the next, so that a call may run past midnight.
    ctx.idle.idle_seconds += (now + seconds_per_day - ctx.idle.idle_clock) % seconds_per_day;
    ctx.idle.idle_clock = now;
    const std::uint32_t limit = std::uint32_t{ctx.call.idle_limit} * 60u;
    // The end is tested before the warning, so a long gap that passes both marks gives only the
    // end.
    if (ctx.idle.idle_seconds >= limit) {
        write_notice("(*** Idle time limit exceeded ***)");
        console_write_line();
        note_call_end(CallEnd::idle, "(*** Idle time limit exceeded ***)");
        pc::halt(0);
    }
    if (!ctx.idle.idle_warned && ctx.idle.idle_seconds + warning_seconds >= limit) {
        ctx.idle.idle_warned = true;
        write_notice("(*** No key for a while: the door closes in one minute ***)");
    }
}

std::optional<std::uint32_t> seconds_to_idle_notice()
{
    if (ctx.call.idle_limit == 0 || !ctx.idle.idle_counting) return std::nullopt;
    const std::uint32_t limit = std::uint32_t{ctx.call.idle_limit} * 60u;
    // A limit of 5 minutes is 300 seconds: the notice falls at 240, and at 300 once the warning is
    // out.
    const std::uint32_t notice = ctx.idle.idle_warned || limit <= warning_seconds ? limit : limit - warning_seconds;
    return notice > ctx.idle.idle_seconds ? notice - ctx.idle.idle_seconds : 1u;
}

} // namespace ecla
