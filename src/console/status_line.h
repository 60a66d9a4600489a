#pragma once

#include <cstdint>

namespace ecla {

struct ElapsedTime {
    std::int32_t hours = 0, minutes = 0, seconds = 0;
};

// Time since the start, counting a call that ran past midnight.
ElapsedTime elapsed_time(std::int32_t now_hour, std::int32_t now_minute, std::int32_t now_second,
                         std::int32_t start_hour, std::int32_t start_minute, std::int32_t start_second);
// The caller's minutes left now: time_left − elapsed minutes + time_adjust.
// Kept within the 16-bit range.
std::int16_t minutes_remaining();
// The sysop gives (or takes) `minutes`: time_adjust changes so that it and the minutes left stay
// within -32768..32767.
void adjust_time(std::int16_t minutes);
// Draws the sysop's status row and ends the call when the caller's time is used up.
void update_status_line();
// Seconds of the clock, from the one under way, until the minutes left change next (1 to 60): the
// time limit falls on such a second.
std::int32_t seconds_to_next_minute_left();

} // namespace ecla
