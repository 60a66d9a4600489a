#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace host {

// The sysop's commands that run instead of a door: --nodes, --attach NODE|PID, --show [--bulletins] [DIR].
// Gives the exit code when `arguments` (without the program's name) are one of them.
std::optional<int> run_console_command(const std::vector<std::string>& arguments,
                                       const std::map<std::string, std::string>& env);

} // namespace host
