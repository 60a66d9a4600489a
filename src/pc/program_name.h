#pragma once

// The program's name and the form of the lines it writes about itself: "ecla: the door has ended".
// Plain data with no dependencies, so that every layer may include it (CMakeLists.txt:
// ECLA_PC_SHARED_HEADERS).

#include <cstddef>
#include <string>
#include <string_view>

namespace pc {

inline constexpr std::string_view program_name = "ecla";
inline constexpr std::string_view program_line_separator = ": "; // between the name and the text

// A line `name` writes about itself: "name: text".
inline std::string program_line(std::string_view name, std::string_view text)
{
    std::string line;
    line.reserve(name.size() + program_line_separator.size() + text.size());
    line += name;
    line += program_line_separator;
    line += text;
    return line;
}

// A line the program writes about itself: "ecla: text".
inline std::string program_line(std::string_view text) { return program_line(program_name, text); }

// `line` without the "ecla: " that program_line puts before it, when it has one.
constexpr std::string_view without_program_name(std::string_view line)
{
    const std::size_t size = program_name.size() + program_line_separator.size();
    if (line.substr(0, program_name.size()) == program_name &&
        line.substr(program_name.size(), program_line_separator.size()) == program_line_separator)
        line.remove_prefix(size);
    return line;
}

} // namespace pc
