/*
 * Fills the call fields from callinfo.bbs purely by line position, so each read or skip fixes the
 * meaning of all that follow.
 */
#include "door/call_end.h"
#include "door/drop_file_input.h"
#include "door/drop_files.h"
#include "pc/dos/crt.h"
#include "util/text_utils.h"

namespace ecla {

void read_callinfo_bbs()
{
    pc::crt_write_line("Opening file \"Callinfo.bbs\"");
    pc::TextFile file;
    if (!open_drop_file(file, "callinfo.bbs")) {
        pc::crt_write_line("\a\aError in opening \"Callinfo.bbs\"");
        note_call_end(CallEnd::missing_drop_file, "Error in opening \"Callinfo.bbs\"");
        pc::halt(0);
    }

    const SplitName user = split_name_at_blank(next_line(file));
    ctx.user_first_name = user.first;
    ctx.user_last_name = user.last;
    skip_lines(file, 2);
    ctx.access_level = low_16(parse_int(next_line(file)));
    ctx.time_left = low_16_signed(parse_int(next_line(file)));

    const bool colour = upper_string(next_line(file)) == "COLOR";
    ctx.graphics_level = colour ? 3 : 1;
    ctx.ansi_on = colour;

    skip_lines(file, 21);
    // Only "REMOTE", in any case, gives a remote call; other text, or the empty line returned past
    // the end, makes it local.
    ctx.local_mode = upper_string(next_line(file)) != "REMOTE";
    ctx.com_port = fourth_character_number(next_line(file));
    skip_lines(file, 1);
    ctx.baud_rate = low_16(parse_int(next_line(file)));
    file.close(pc::IoCheck::on);
}

} // namespace ecla
