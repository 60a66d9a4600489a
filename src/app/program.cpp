#include "app/program.h"

#include "door/door_context.h"
#include "pc/crt.h"
#include "util/screen_save.h"

namespace ecla {

void program_main()
{
    ctx = DoorContext{};
    utilities_init();
    pc::crt_write_line(" ANSI-BBS driver routines installed.");
    pc::crt_write_line(" GateWarden door routines, version 1.0 of 22 December 2026.");
    pc::crt_write_line(" Written for ecla by its authors; free for every board.");
}

} // namespace ecla
