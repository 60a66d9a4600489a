/*
 * Sets up ctx from three program parameters (port, speed, minutes) and fixed values, with no drop
 * file; port 0 makes the session local.
 */
#include "door/drop_file_input.h"
#include "door/drop_files.h"
#include "util/text_utils.h"

namespace ecla {

void read_edit_params()
{
    ctx.node_number = 1;
    ctx.com_port = low_8(parse_int(pc::param_str(1)));
    ctx.baud_rate = low_16(parse_int(pc::param_str(2)));
    ctx.time_left = minutes_field(parse_int(pc::param_str(3)));
    ctx.user_first_name.clear();
    ctx.user_last_name.clear();
    ctx.local_mode = ctx.com_port == 0;
    ctx.graphics_level = 3;
    ctx.ansi_on = true;
    ctx.access_level = 255;
}

} // namespace ecla
