/*
 * Turns the scan code of a local extended key into a sysop function and holds the help screen that
 * lists those keys. take_local_key in the key wait passes the code in; true means the key was used
 * up here, false lets it go on as an ordinary key.
 */
#include "console/sysop_keys.h"

#include "console/status_line.h"

#include "call/door_context.h"
#include "console/console.h"
#include "console/sysop_functions.h"
#include "pc/dos/crt.h"
#include "util/screen_save.h"

namespace ecla {

bool handle_sysop_key(std::uint8_t scan)
{
    switch (scan) {
    case SysopKey::alt_i: show_system_info(); return true;
    // Only the flag flips here; update_status_line compares it with filter_shown and redraws the
    // field.
    case SysopKey::alt_f: ctx.console.filter_on = !ctx.console.filter_on; return true;
    case SysopKey::alt_d:
        console_write_line();
        console_write_line("Sysop dropping to Dos, please stand-by....");
        drop_to_dos();
        return true;
    case SysopKey::alt_h: show_sysop_help(); return true;
    case SysopKey::alt_c: sysop_chat(); return true;
    case SysopKey::up: adjust_time(2); return true;
    case SysopKey::down: adjust_time(-2); return true;
    default: return false;
    }
}

void show_sysop_help()
{
    console_write_line();
    console_write_line("Sysop using system, please stand-by....");
    // Saved after the notice is written, so the restored screen still shows it to the sysop.
    screen_save();
    pc::crt_clear_screen();
    pc::crt_write_line("                     - - - Gate Warden Help - - -");
    pc::crt_write_line();
    pc::crt_write_line("             ALT-I  System info        ALT-C  Forced chat mode ");
    pc::crt_write_line("             UP-ARR Time limit + 2     DN-ARR Time limit - 2   ");
    pc::crt_write_line("             ALT-D  Drop to DOS        ALT-H  Help             ");
    pc::crt_write_line("                        ALT-F  Toggle Filter                              ");
    pc::crt_goto(1, 20);
    pc::crt_write("                       - Any key to continue -");
    wait_local_key();
    screen_restore();
}

} // namespace ecla
