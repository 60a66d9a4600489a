#pragma once

#include <string_view>

namespace ecla {

// True when the file can be opened for reading as a text file; it is closed again at once.
bool file_exists(std::string_view name);

} // namespace ecla
