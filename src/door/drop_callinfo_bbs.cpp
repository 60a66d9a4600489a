/*
 * Fills the call record from CALLINFO.BBS in one forward pass, so every skip count decides which
 * line the next read takes.
 */
#include "door/drop_file_input.h"
#include "door/drop_files.h"
#include "pc/dos/crt.h"
#include "util/text_utils.h"

namespace ecla {

void read_callinfo_bbs()
{
    pc::crt_write_line("Opening file \"Callinfo.bbs\"");
    pc::TextFile file;
    open_drop_file(file, "callinfo.bbs", "\a\aError in opening \"Callinfo.bbs\"");

    const SplitName user = split_name_at_blank(next_line(file));
    ctx.call.user_first_name = user.first;
    ctx.call.user_last_name = user.last;
    skip_lines(file, 2);
    ctx.call.access_level = low_16(parse_int(next_line(file)));
    ctx.call.time_left = minutes_field(parse_int(next_line(file)));

    const bool colour = upper_string(next_line(file)) == "COLOR";
    ctx.call.graphics_level = colour ? 3 : 1;
    ctx.call.ansi_on = colour;

    skip_lines(file, 21);
    ctx.call.local_mode = upper_string(next_line(file)) != "REMOTE";
    // The fourth character is the port, so "COM2" gives 2; a shorter line gives 0.
    ctx.call.com_port = fourth_character_number(next_line(file));
    skip_lines(file, 1);
    ctx.call.baud_rate = low_16(parse_int(next_line(file)));
    file.close(pc::IoCheck::on);
}

} // namespace ecla
