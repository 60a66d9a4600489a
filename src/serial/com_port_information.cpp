/*
 * Prints the facts of the current call from the shared ctx to the local screen as a labelled list,
 * then holds the list there with a delay before returning. It reads ctx and changes nothing in it,
 * so ctx.call and ctx.config must be filled in first.
 */
#include "serial/com_port_information.h"

#include <string>

#include "call/door_context.h"
#include "pc/dos/crt.h"
#include "pc/dos/runtime.h"
#include "util/text_utils.h"

namespace ecla {

void show_com_port_information()
{
    // long_to_text gives a fixed-capacity byte string; str() makes it a std::string that + can
    // join to a label.
    auto number = [](std::int32_t value) { return long_to_text(value).str(); };
    pc::crt_write_line();
    pc::crt_write_line("Com port information");
    pc::crt_write_line("    Baud rate: " + number(ctx.call.baud_rate));
    pc::crt_write_line(std::string("        Local: ") + (ctx.call.local_mode ? "TRUE" : "FALSE"));
    pc::crt_write_line("     Graphics: " + number(ctx.call.graphics_level));
    pc::crt_write_line("    Time left: " + number(ctx.call.time_left));
    pc::crt_write_line("     Com Port: " + number(ctx.call.com_port));
    pc::crt_write_line("         User: " + ctx.call.user_first_name.str() + " " + ctx.call.user_last_name.str());
    pc::crt_write_line(" Access level: " + number(ctx.call.access_level));
    pc::crt_write_line();
    pc::crt_write_line(std::string("      IO Type: ") + (ctx.config.use_fossil ? "FOSSIL" : "INTERNAL"));
    pc::crt_write_line();
    pc::delay(1000);
}

} // namespace ecla
