#include "pc/dos/standard_error.h"

#include <string>

#include "pc/machine/machine.h"

namespace pc {

void write_standard_error(std::string_view line) { machine().dos().write_standard_error(std::string(line)); }

} // namespace pc
