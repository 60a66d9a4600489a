/*
 * Puts the units the door runs on into a known state, then hands control to the last-words
 * application.
 */
#include "app/program.h"

#include "app/last_words.h"
#include "call/door_context.h"
#include "pc/dos/crt.h"
#include "serial/port.h"
#include "serial/uart_driver.h"
#include "util/screen_save.h"
#include "voice/voice.h"

namespace ecla {

void start_units()
{
    // The blank record comes first; placed lower, it would wipe whatever the later steps had
    // stored in ctx.
    ctx = DoorContext{};
    uart_init();
    port_interface_init();
    utilities_init();
    pc::crt_write_line(" ANSI-BBS driver routines installed.");
    pc::crt_write_line(" GateWarden door routines, version 1.0 of 22 December 2026.");
    pc::crt_write_line(" Written for ecla by its developers; free for every board.");
    voice_unit_init();
}

void program_main()
{
    start_units();
    last_words_main();
}

} // namespace ecla
