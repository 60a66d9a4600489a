#include "door/drop_file_input.h"

#include <algorithm>

#include "pc/dos/runtime.h"
#include "util/text_utils.h"

namespace ecla {

std::string drop_file_path(std::string_view name)
{
    std::string directory = pc::get_env("ECLA_DROP").str();
    if (directory.empty()) return std::string(name);
    if (directory.back() != '/' && directory.back() != '\\') directory += '/';
    return directory + std::string(name);
}

bool open_drop_file(pc::TextFile& file, std::string_view name)
{
    file.assign(drop_file_path(name));
    return file.reset(pc::IoCheck::off) == 0;
}

pc::Text next_line(pc::TextFile& file)
{
    pc::Text line;
    file.read_line(line, pc::IoCheck::on);
    return line;
}

void skip_lines(pc::TextFile& file, int count)
{
    for (int i = 0; i < count; ++i) next_line(file);
}

std::uint8_t one_character_number(char c) { return low_8(parse_int(std::string_view(&c, 1))); }

std::uint8_t fourth_character_number(std::string_view text)
{
    return text.size() < 4 ? 0 : one_character_number(text[3]);
}

std::int16_t minutes_field(std::int64_t value)
{
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(value, INT16_MIN, INT16_MAX));
}

std::string_view strip_blanks(std::string_view text)
{
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

} // namespace ecla
