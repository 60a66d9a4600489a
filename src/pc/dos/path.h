#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pc {

// A DOS file name found in its host directory.
struct DosName {
    std::filesystem::path path;
    // The names of the same file in other cases that were passed over, each with whose it is
    // ("ECLA.REG is a link of user 4242, not followed").
    std::vector<std::string> skipped;
};

// The host path of a DOS file name relative to `directory`; the last component is matched without
// regard to case. A name is a candidate when it is a link of the program's user or root, or a
// regular file (also a FIFO with `fifo_too`) whose owner the directory trusts (node_file_trusted);
// of several candidates the most recently written is taken, the name as asked winning a tie. When
// none is a candidate the name as asked is given, whatever is there (its open says why it is not read).
DosName find_dos_name(const std::filesystem::path& directory, std::string_view name, bool fifo_too = false);

// find_dos_name's path alone.
std::filesystem::path resolve_dos_name(const std::filesystem::path& directory, std::string_view name);

} // namespace pc
