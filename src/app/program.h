#pragma once

namespace ecla {

// The program as the machine runs it: the units' start-up steps in their fixed order, then the
// last-words application.
void program_main();

} // namespace ecla
