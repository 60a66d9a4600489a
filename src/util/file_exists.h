#pragma once

#include <string>
#include <string_view>

namespace ecla {

// True when the file can be opened for reading as a text file; it is closed again at once.
bool file_exists(std::string_view name);

// Why a file whose reset failed was not read, after its name ("is a directory", "is not readable
// (Permission denied)"): the reset's refusal, else the host's reason (errno right after the reset);
// empty when there is no such file.
std::string why_not_read(std::string_view refusal, int host_errno);

} // namespace ecla
