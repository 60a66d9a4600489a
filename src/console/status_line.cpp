#include "console/status_line.h"
#include "call/call_end.h"

#include <algorithm>
#include <string>

#include "call/door_context.h"
#include "console/console.h"
#include "pc/dos/call_log.h"
#include "pc/dos/crt.h"
#include "pc/dos/memory.h"
#include "pc/dos/runtime.h"
#include "util/video.h"

namespace ecla {

namespace {

constexpr int filter_column = 64;
constexpr int time_column = 70;

ElapsedTime elapsed_since_start()
{
    const pc::TimeOfDay now = pc::get_time();
    return elapsed_time(now.hour, now.minute, now.second, ctx.call.start_time.hour, ctx.call.start_time.minute,
                        ctx.call.start_time.second);
}

} // namespace

ElapsedTime elapsed_time(std::int32_t now_hour, std::int32_t now_minute, std::int32_t now_second,
                         std::int32_t start_hour, std::int32_t start_minute, std::int32_t start_second)
{
    if (now_hour < start_hour) now_hour += 24;
    std::int32_t d =
        (now_hour * 3600 + now_minute * 60 + now_second) - (start_hour * 3600 + start_minute * 60 + start_second);
    ElapsedTime e;
    e.hours = d >= 3600 ? d / 3600 : 0;
    d -= (d / 3600) * 3600;
    e.minutes = d >= 60 ? d / 60 : 0;
    d -= (d / 60) * 60;
    e.seconds = d;
    return e;
}

namespace {

std::int16_t saturated(std::int32_t value)
{
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(value, INT16_MIN, INT16_MAX));
}

// The caller's time left `e` into the call. `minutes` is what the time limit counts, the minute
// under way included; `seconds` is what that minute has still to run, 60 down to 1. The countdown
// shows the minute under way as seconds, so it reads minutes − 1, then the seconds.
struct TimeLeft {
    std::int32_t minutes = 0, seconds = 0;
};

TimeLeft time_left_after(const ElapsedTime& e)
{
    return {std::int32_t{ctx.call.time_left} - (60 * e.hours + e.minutes) + ctx.call.time_adjust, 60 - e.seconds};
}

std::int32_t wide_minutes_remaining() { return time_left_after(elapsed_since_start()).minutes; }

} // namespace

std::int16_t minutes_remaining() { return saturated(wide_minutes_remaining()); }

std::int32_t seconds_to_next_minute_left() { return time_left_after(elapsed_since_start()).seconds; }

void adjust_time(std::int16_t minutes)
{
    // A sum beyond 16 bits would wrap and end the call the sysop meant to lengthen.
    const std::int32_t left = wide_minutes_remaining();
    const std::int32_t change = saturated(left + minutes) - saturated(left);
    ctx.call.time_adjust = saturated(ctx.call.time_adjust + change);
}

namespace {

// The countdown of step 8 as it is written at its column.
std::string countdown_text(const ElapsedTime& e)
{
    const TimeLeft left = time_left_after(e);
    // A count below zero shows as its unsigned 16-bit value, as the field always has.
    const auto minutes = static_cast<std::uint16_t>(left.minutes - 1);
    std::string countdown = std::to_string(minutes) + ":" + std::to_string(left.seconds) + "   ";
    // The field ends at the last column: a wider number must not wrap and scroll the whole screen.
    countdown.resize(std::min<std::size_t>(countdown.size(), 80 - time_column));
    return countdown;
}

// The attribute the row is written in: the status colours where colour is allowed, else the current one.
std::uint8_t status_attribute()
{
    const std::int16_t fore = ctx.console.local_fore, back = ctx.console.local_back;
    local_text_color(ctx.config.status_fore);
    local_text_background(ctx.config.status_back);
    const std::uint8_t attribute = pc::crt_text_attr();
    local_text_color(fore);
    local_text_background(back);
    return attribute;
}

// True when a run would write nothing the row does not show already: the fixed part and the filter
// field are as they should be, and the countdown is on the row in the status colours.
bool row_shows(const std::string& countdown)
{
    if (ctx.console.status_redraw || ctx.console.status_segment == 0) return false;
    if (ctx.config.filter_allow && ctx.console.filter_shown != ctx.console.filter_on) return false;
    const std::uint8_t attribute = status_attribute();
    const auto row_offset = static_cast<std::uint16_t>(((ctx.run.screen_rows - 1) * 80 + time_column - 1) * 2);
    for (std::size_t i = 0; i < countdown.size(); ++i) {
        const pc::FarPtr cell{ctx.console.status_segment, static_cast<std::uint16_t>(row_offset + 2 * i)};
        if (pc::peek_word(cell) != (static_cast<std::uint8_t>(countdown[i]) | attribute << 8)) return false;
    }
    return true;
}

} // namespace

void update_status_line()
{
    // A run that would rewrite the row as it stands leaves the screen alone; the time limit is
    // checked all the same, at the time the row shows.
    const ElapsedTime elapsed = elapsed_since_start();
    if (row_shows(countdown_text(elapsed))) {
        if (time_left_after(elapsed).minutes < 1) {
            console_write_line("(*** Time limit exceeded ***)");
            note_call_end(CallEnd::time_limit, "(*** Time limit exceeded ***)");
            console_write_line();
            pc::halt(0);
        }
        return;
    }
    const int x = pc::crt_where_x(), y = pc::crt_where_y();
    cursor_hide();
    const int row = ctx.run.screen_rows;
    pc::crt_window(1, 1, 80, row);
    const std::int16_t fore = ctx.console.local_fore, back = ctx.console.local_back;
    local_text_color(ctx.config.status_fore);
    local_text_background(ctx.config.status_back);
    if (ctx.console.status_redraw) {
        pc::crt_goto(1, row);
        pc::crt_clear_eol();
        pc::crt_write(ctx.call.user_first_name.str() + " " + ctx.call.user_last_name.str());
        const std::string title = ctx.run.door_title.str() + " - Node " + std::to_string(ctx.call.node_number);
        pc::crt_goto(40 - static_cast<int>(title.size()) / 2, row);
        pc::crt_write(title);
        ctx.console.status_redraw = false;
        ctx.console.status_segment = video_segment();
        if (ctx.config.filter_allow) {
            pc::crt_goto(filter_column, row);
            pc::crt_write("F-OFF");
        }
    }
    if (ctx.console.filter_shown && !ctx.console.filter_on && ctx.config.filter_allow) {
        pc::crt_goto(filter_column, row);
        pc::crt_write("F-OFF");
        ctx.console.filter_shown = false;
    }
    if (!ctx.console.filter_shown && ctx.console.filter_on && ctx.config.filter_allow) {
        pc::crt_goto(filter_column, row);
        pc::crt_write("F-ON ");
        ctx.console.filter_shown = true;
    }
    pc::crt_goto(time_column, row);
    pc::crt_write(countdown_text(elapsed_since_start()));
    const bool time_over = minutes_remaining() < 1;
    pc::set_call_minutes_left(minutes_remaining());
    local_text_color(fore);
    local_text_background(back);
    pc::crt_window(1, 1, 80, row - 1);
    pc::crt_goto(x, y);
    cursor_show();
    // The farewell goes where console text goes, not over the status row.
    if (time_over) {
        console_write_line("(*** Time limit exceeded ***)");
        note_call_end(CallEnd::time_limit, "(*** Time limit exceeded ***)");
        console_write_line();
        pc::halt(0);
    }
}

} // namespace ecla
