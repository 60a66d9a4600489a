#pragma once

#include <string_view>

namespace ecla {

// Fills the door record, reads the configuration and the drop file, opens the port, sends the
// banner; may halt (help screen, fatal messages). Installs door_exit.
void door_start(std::string_view config_name);
// The door's exit procedure: releases the port, restores the text mode and the cursor.
void door_exit();
void show_credit_banner();

} // namespace ecla
