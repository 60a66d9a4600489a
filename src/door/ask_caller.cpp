#include "console/console.h"
#include "door/drop_files.h"
#include "util/text_utils.h"

namespace ecla {

namespace {

Name asked_name(const char* prompt)
{
    console_write_line(prompt);
    console_write(">");
    return Name(read_line());
}

} // namespace

void read_ask_call()
{
    ctx.call.node_number = low_8(parse_int(pc::param_str(1)));
    ctx.call.local_mode = false;
    ctx.call.baud_rate = 0;
    ctx.call.graphics_level = 3;
    ctx.call.access_level = 0;
    ctx.call.time_left = static_cast<std::int16_t>(ctx.call.max_time);
    ctx.call.user_first_name.clear();
    ctx.call.user_last_name.clear();
}

void ask_caller_name()
{
    ctx.call.user_first_name = asked_name("Please enter your first name:");
    ctx.call.user_last_name = asked_name("Please enter your last name:");
    // The status line was drawn while the prompts waited, before the caller had a name.
    ctx.console.status_redraw = true;
}

} // namespace ecla
