#pragma once

#include <string>

#include "pc/hardware/display.h"

namespace host {

// The frame's text as UTF-8 lines, each ended by "\n": code page 437 glyphs (never a control
// code), blanks at the end of a row and empty rows before the first and after the last text dropped.
// Empty when the frame holds no text.
std::string frame_text(const pc::Frame& frame);

} // namespace host
