#pragma once

#include <string>
#include <string_view>

namespace pc {

// DOS's TRUENAME: the full path of the directory `name` names, relative to the current directory
// (the current directory itself for an empty name).
std::string full_directory_name(std::string_view name);

// True when `name` (relative to the current directory) is an existing directory.
bool directory_exists(std::string_view name);

} // namespace pc
