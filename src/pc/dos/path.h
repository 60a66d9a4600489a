#pragma once

#include <filesystem>
#include <string_view>

namespace pc {

// The host path of a DOS file name relative to `directory`; the last component is matched without
// regard to case when no file of exactly that name exists.
std::filesystem::path resolve_dos_name(const std::filesystem::path& directory, std::string_view name);

} // namespace pc
