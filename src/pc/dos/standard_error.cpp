#include "pc/dos/standard_error.h"

#include <string>

#include "pc/machine/machine.h"

namespace pc {

namespace {

// Where standard error's lines are kept: DOS's state for the program.
DosState& dos() { return machine().dos(); }

} // namespace

void write_standard_error(std::string_view line) { dos().write_standard_error(std::string(line)); }

} // namespace pc
