/*
 * Takes port, speed and minutes from command-line parameters 1 to 3 and sets the other fields to
 * fixed values, without opening a file.
 */
#include "door/drop_file_input.h"
#include "door/drop_files.h"
#include "util/text_utils.h"

namespace ecla {

void read_edit_params()
{
    ctx.call.node_number = 1;
    ctx.call.com_port = low_8(parse_int(pc::param_str(1)));
    ctx.call.baud_rate = low_16(parse_int(pc::param_str(2)));
    ctx.call.time_left = minutes_field(parse_int(pc::param_str(3)));
    ctx.call.user_first_name.clear();
    ctx.call.user_last_name.clear();
    // Tests the port stored above, so it must follow that assignment.
    ctx.call.local_mode = ctx.call.com_port == 0;
    ctx.call.graphics_level = 3;
    ctx.call.ansi_on = true;
    ctx.call.access_level = 255;
}

} // namespace ecla
