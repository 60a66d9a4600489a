#pragma once

namespace ecla {

// The units' start-up steps in their fixed order: the door context, the UART driver's port
// table, the port interface, the utilities' screen save buffer, the start-up announcement, the
// voice unit. Every run of door code starts with them.
void start_units();

// The program as the machine runs it: the units' start-up steps, then the last-words application.
void program_main();

} // namespace ecla
