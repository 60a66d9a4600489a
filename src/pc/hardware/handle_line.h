#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pc/hardware/line.h"

namespace pc {

// How the caller's side speaks on an inherited handle.
enum class HandleProtocol { plain, telnet };

// What the host does when the serial firmware is asked to take over an inherited handle: opens a
// line on it, or gives nullptr and the reason in `error`.
using HandleLineOpener = std::function<std::shared_ptr<Line>(int handle, HandleProtocol protocol, std::string& error)>;

// What the host does when the serial firmware is asked to take the program's standard input and
// output as the caller's line (a drop file that says the call is local, under a board that runs the
// door on the caller's connection): opens that line, or gives nullptr when standard I/O is no
// caller's (the sysop named a screen; a file or nothing is there).
using StandardIoLineOpener = std::function<std::shared_ptr<Line>()>;

} // namespace pc
