#pragma once

#include <string>
#include <string_view>

namespace ecla {

// Fills the door record, reads the configuration and the drop file, opens the port, sends the
// banner; may halt (help screen, fatal messages). Installs door_exit.
void door_start(std::string_view config_name);
// The door's exit procedure: releases the port, restores the text mode and the cursor.
void door_exit();
void show_credit_banner();

// A drop-file reader that makes the call local says which field did it and what it read there
// ("DOOR.SYS line 1 is \"COM0:\""), for start-up's hints; door start-up forgets it before each
// reader runs.
void note_local_field(std::string field);

} // namespace ecla
