#pragma once

#include <filesystem>
#include <string_view>

namespace pc {

// The host path of a DOS file name relative to `directory`; the last component is matched without
// regard to case, and of several names that differ only in case the most recently written is taken.
std::filesystem::path resolve_dos_name(const std::filesystem::path& directory, std::string_view name);

} // namespace pc
