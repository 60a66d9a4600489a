/*
 * Appends the line to the current program's list; nothing is output here.
 */
#include "pc/dos/standard_error.h"

#include <string>

#include "pc/machine/machine.h"

namespace pc {

void write_standard_error(std::string_view line) { machine().dos().program().standard_error.emplace_back(line); }

} // namespace pc
