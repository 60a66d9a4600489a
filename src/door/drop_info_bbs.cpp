/*
 * Fills the call fields from the lines of info.bbs by position alone, so every read or skip
 * decides what the next line is taken for.
 */
#include "door/drop_file_input.h"
#include "door/drop_files.h"
#include "pc/dos/crt.h"
#include "util/text_utils.h"

namespace ecla {

void read_info_bbs()
{
    pc::crt_write_line("Opening file \"info.bbs\"");
    pc::TextFile file;
    open_drop_file(file, "info.bbs", "\a\aError in opening \"info.bbs\"");

    const SplitName user = split_name_at_blank(next_line(file));
    ctx.call.user_first_name = user.first;
    ctx.call.user_last_name = user.last;
    ctx.call.baud_rate = low_16(parse_int(next_line(file)));
    ctx.call.com_port = low_8(parse_int(next_line(file)));
    ctx.call.access_level = low_16(parse_int(next_line(file)));
    ctx.call.local_mode = upper_string(next_line(file)) == "TRUE";
    skip_lines(file, 1);
    ctx.call.time_left = minutes_field(parse_int(next_line(file)));

    // Only the local flag is compared after upper-casing; the colour flag must be written "TRUE".
    const bool colour = next_line(file) == "TRUE";
    // The level is 3 for colour and 1 without. A file that ends early gives an empty line for the
    // flag, which counts as no colour.
    ctx.call.graphics_level = colour ? 3 : 1;
    ctx.call.ansi_on = colour;
    skip_lines(file, 1);
    file.close(pc::IoCheck::on);
}

} // namespace ecla
