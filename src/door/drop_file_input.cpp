#include "door/drop_file_input.h"

#include <algorithm>

#include "door/call_end.h"
#include "pc/dos/crt.h"
#include "pc/dos/directory.h"
#include "pc/dos/runtime.h"
#include "pc/settings_table.h"
#include "util/text_utils.h"

namespace ecla {

std::string drop_file_path(std::string_view name)
{
    std::string directory = pc::get_env(pc::setting_name(pc::Setting::drop)).str();
    if (directory.empty()) return std::string(name);
    if (directory.back() != '/' && directory.back() != '\\') directory += '/';
    return directory + std::string(name);
}

namespace {

// Where a drop file was looked for, for the sysop who has to put it there or point ECLA_DROP at it.
std::string searched_directory()
{
    const std::string drop = pc::get_env(pc::setting_name(pc::Setting::drop)).str();
    if (drop.empty()) return "Looked in " + pc::full_directory_name("") + ", the current directory";
    return "Looked in " + pc::full_directory_name(drop) + " (ECLA_DROP)" +
           (pc::directory_exists(drop) ? "" : ", which does not exist");
}

template <class File>
void open_or_halt(File& file, std::string_view name, std::string_view failure)
{
    file.assign(drop_file_path(name));
    if (file.reset(pc::IoCheck::off) == 0) return;
    const std::string searched = searched_directory();
    pc::crt_write_line(failure);
    pc::crt_write_line(searched);
    note_call_end(CallEnd::missing_drop_file, failure);
    note_call_end(CallEnd::missing_drop_file, searched);
    pc::halt(0);
}

} // namespace

void open_drop_file(pc::TextFile& file, std::string_view name, std::string_view failure)
{
    open_or_halt(file, name, failure);
}

void open_drop_file(pc::ByteFile& file, std::string_view name, std::string_view failure)
{
    open_or_halt(file, name, failure);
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

} // namespace ecla
