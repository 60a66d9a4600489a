#pragma once

namespace pc {

class Machine;

// The ROM BIOS services the program calls: INT 10h (cursor shape and position, video mode, font
// and EGA information) and INT 11h (the equipment list), answered for the machine's adapter.
void install_bios(Machine& machine);

} // namespace pc
