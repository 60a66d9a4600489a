#pragma once

namespace ecla {

// The sysop's chat with the caller, ended by ESC from either side.
void sysop_chat();
// The local screen of the call's data; the caller sees only a stand-by notice.
void show_system_info();
// Runs the command shell named by COMSPEC and comes back to the door.
void drop_to_dos();
// Waits for one key on the local keyboard only (an extended key counts as one key).
void wait_local_key();

} // namespace ecla
