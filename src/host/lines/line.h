#pragma once

#include "pc/hardware/line.h"

namespace host {

// The host side plugs its connections into the machine's COM port connector.
using Line = pc::Line;

} // namespace host
