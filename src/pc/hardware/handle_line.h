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

} // namespace pc
