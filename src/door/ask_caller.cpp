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
    ctx.node_number = low_8(parse_int(pc::param_str(1)));
    ctx.local_mode = false;
    ctx.baud_rate = 0;
    ctx.graphics_level = 3;
    ctx.access_level = 0;
    ctx.time_left = static_cast<std::int16_t>(ctx.max_time);
    ctx.user_first_name.clear();
    ctx.user_last_name.clear();
}

void ask_caller_name()
{
    ctx.user_first_name = asked_name("Please enter your first name:");
    ctx.user_last_name = asked_name("Please enter your last name:");
    // The status line was drawn while the prompts waited, before the caller had a name.
    ctx.status_redraw = true;
}

} // namespace ecla
