/*
 * Fills the call record from the first 20 lines of DOOR.SYS in one forward pass; the port line
 * also decides whether the call is local.
 */
#include "door/door_start.h"
#include "door/drop_file_input.h"
#include "door/drop_files.h"
#include "pc/dos/crt.h"
#include "util/text_utils.h"

namespace ecla {

void read_door_sys()
{
    pc::crt_write_line("Opening file \"Door.sys\"");
    pc::TextFile file;
    open_drop_file(file, "door.sys", "\a\aError in opening \"Door.sys\"");

    const pc::Text port_line = next_line(file);
    // "COM1:" gives port 1; "COM0:" or a line shorter than four characters gives 0, which makes
    // the call local.
    ctx.call.com_port = fourth_character_number(port_line);
    ctx.call.local_mode = ctx.call.com_port == 0;
    // Start-up's own list of local reasons has no entry for this board type, so its hints depend
    // on this text.
    if (ctx.call.local_mode) note_local_field("DOOR.SYS line 1 is \"" + std::string(strip_blanks(port_line)) + "\"");
    ctx.call.baud_rate = low_16(parse_int(next_line(file)));
    skip_lines(file, 1);
    ctx.call.node_number = low_8(parse_int(next_line(file)));
    skip_lines(file, 5);
    const SplitName user = split_name_at_blank(next_line(file));
    ctx.call.user_first_name = user.first;
    ctx.call.user_last_name = user.last;
    skip_lines(file, 4);
    ctx.call.access_level = low_16(parse_int(next_line(file)));
    skip_lines(file, 3);
    ctx.call.time_left = minutes_field(parse_int(next_line(file)));

    // "GR" is ANSI colour; "NG" (none) and "7E" (7-bit) have none, like anything else.
    const bool colour = upper_string(strip_blanks(next_line(file))) == "GR";
    ctx.call.graphics_level = colour ? 3 : 1;
    ctx.call.ansi_on = colour;
    file.close(pc::IoCheck::on);
}

} // namespace ecla
