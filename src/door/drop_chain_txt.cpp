#include <algorithm>
#include <cstdint>
#include <string>

#include "door/drop_file_input.h"
#include "door/drop_files.h"
#include "pc/dos/crt.h"
#include "util/text_utils.h"

namespace ecla {

namespace {

// The seconds text with the three characters before its last one taken out ("2700.00" -> "2700").
std::string seconds_text(std::string_view line)
{
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // An empty line, or one of blanks only, must leave here, because back() on an empty view is
    // undefined.
    if (line.empty()) return {};
    const std::size_t length = line.size();
    if (length < 4) return std::string(1, line.back());
    std::string text(line.substr(0, length - 4));
    text.push_back(line.back());
    return text;
}

// Rounds to the nearest minute, halves away from zero: 89 gives 1, 90 gives 2 and -90 gives -2.
// Negatives are turned positive first because C++ division truncates toward zero, and 64 bits keep
// that negation from overflowing.
std::int64_t rounded_minutes(std::int64_t seconds)
{
    return seconds >= 0 ? (seconds + 30) / 60 : -((-seconds + 30) / 60);
}

// Seconds that fit a signed 16-bit count give their minutes as they are; a count beyond that range
// is converted without wrapping and the minutes kept within 0..32767.
std::int16_t minutes_left(std::int32_t seconds)
{
    const std::int64_t minutes = rounded_minutes(seconds);
    // Within this range negative minutes survive, while beyond it they become 0: -90 seconds give
    // -2, -40000 give 0, and 40000 give 667.
    if (seconds >= INT16_MIN && seconds <= INT16_MAX) return static_cast<std::int16_t>(minutes);
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(minutes, 0, INT16_MAX));
}

} // namespace

void read_chain_txt()
{
    pc::crt_write_line("Opening file \"Chain.txt\"");
    pc::TextFile file;
    open_drop_file(file, "chain.txt", "\a\aError in opening \"Chain.txt\"");

    skip_lines(file, 1);
    const SplitName user = split_name_at_blank(next_line(file));
    ctx.call.user_first_name = user.first;
    ctx.call.user_last_name = user.last;
    skip_lines(file, 8);
    ctx.call.access_level = low_16(parse_int(next_line(file)));
    skip_lines(file, 2);

    const bool no_colour = next_line(file) == "0";
    ctx.call.graphics_level = no_colour ? 1 : 3;
    ctx.call.ansi_on = !no_colour;
    ctx.call.local_mode = next_line(file) == "0";
    ctx.call.time_left = minutes_left(parse_int(seconds_text(next_line(file))));
    skip_lines(file, 3);

    ctx.call.baud_rate = low_16(parse_int(next_line(file)));
    ctx.call.com_port = low_8(parse_int(next_line(file)));
    ctx.call.bbs_name = next_line(file);
    const SplitName sysop = split_name_drop_blanks(next_line(file));
    ctx.call.sysop_first_name = sysop.first;
    ctx.call.sysop_last_name = sysop.last;
    file.close(pc::IoCheck::on);
}

} // namespace ecla
