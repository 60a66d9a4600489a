/*
 * Fills the call fields from info.bbs by line position, taking the local flag and the colour flag
 * as words.
 */
#include "door/call_end.h"
#include "door/drop_file_input.h"
#include "door/drop_files.h"
#include "pc/dos/crt.h"
#include "util/text_utils.h"

namespace ecla {

void read_info_bbs()
{
    pc::crt_write_line("Opening file \"info.bbs\"");
    pc::TextFile file;
    if (!open_drop_file(file, "info.bbs")) {
        pc::crt_write_line("\a\aError in opening \"info.bbs\"");
        note_call_end(CallEnd::missing_drop_file, "Error in opening \"info.bbs\"");
        pc::halt(0);
    }

    const SplitName user = split_name_at_blank(next_line(file));
    ctx.user_first_name = user.first;
    ctx.user_last_name = user.last;
    ctx.baud_rate = low_16(parse_int(next_line(file)));
    // The port is stored before the local flag is known, so a local call can still carry a port
    // number here.
    ctx.com_port = low_8(parse_int(next_line(file)));
    ctx.access_level = low_16(parse_int(next_line(file)));
    ctx.local_mode = upper_string(next_line(file)) == "TRUE";
    skip_lines(file, 1);
    ctx.time_left = low_16_signed(parse_int(next_line(file)));

    // Only the local flag is compared after upper-casing; the colour flag must be written "TRUE".
    const bool colour = next_line(file) == "TRUE";
    ctx.graphics_level = colour ? 3 : 1;
    ctx.ansi_on = colour;
    skip_lines(file, 1);
    file.close(pc::IoCheck::on);
}

} // namespace ecla
