#include "door/drop_file_input.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "call/call_end.h"
#include "pc/dos/crt.h"
#include "pc/dos/directory.h"
#include "pc/dos/runtime.h"
#include "pc/settings_table.h"
#include "util/file_exists.h"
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

// The directory a drop file is looked up in, as the sysop would name it.
std::string drop_directory()
{
    const std::string drop = pc::get_env(pc::setting_name(pc::Setting::drop)).str();
    return pc::full_directory_name(drop.empty() ? "" : drop);
}

// Where a drop file was looked for, for the sysop who has to put it there or point ECLA_DROP at it;
// or, when a name of the drop file's is there but is no file to read, what it is instead.
std::string searched_directory(const std::filesystem::path& found, std::string_view refusal, int host_errno)
{
    if (const std::string why = why_not_read(refusal, host_errno); !why.empty())
        return found.filename().string() + " in " + drop_directory() + " " + why + ": not read";
    const std::string drop = pc::get_env(pc::setting_name(pc::Setting::drop)).str();
    if (drop.empty()) return "Looked in " + drop_directory() + ", the current directory";
    return "Looked in " + drop_directory() + " (ECLA_DROP)" +
           (pc::directory_exists(drop) ? "" : ", which does not exist");
}

[[noreturn]] void halt_unopened(std::string_view failure, const std::string& why)
{
    pc::crt_write_line(failure);
    pc::crt_write_line(why);
    note_call_end(CallEnd::missing_drop_file, failure);
    note_call_end(CallEnd::missing_drop_file, why);
    pc::halt(0);
}

// A drop file is read only when it is one: a regular file or a FIFO the board writes into, of at
// most 1 MB. A device, a socket or a directory of its name cannot be opened as a drop file.
template <class File>
void open_or_halt(File& file, std::string_view name, std::string_view failure)
{
    file.assign(drop_file_path(name));
    errno = 0;
    if (file.reset(pc::IoCheck::off, pc::Accept::file_or_fifo) == 0) return;
    const int host_errno = errno;
    halt_unopened(failure, searched_directory(file.path(), file.refusal(), host_errno));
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

std::string open_first_drop_file(pc::TextFile& file, const std::vector<std::string>& names, std::string_view failure)
{
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        file.assign(drop_file_path(names[i]));
        errno = 0;
        if (file.reset(pc::IoCheck::off, pc::Accept::file_or_fifo) == 0) return names[i];
        // A name that is there but not read is said; only an absent one lets the next name be tried.
        const int host_errno = errno;
        if (!why_not_read(file.refusal(), host_errno).empty())
            halt_unopened(failure, searched_directory(file.path(), file.refusal(), host_errno));
    }
    open_or_halt(file, names.back(), failure);
    return names.back();
}

bool names_a_path(std::string_view text)
{
    return text.find_first_of("/\\") != std::string_view::npos || text.find("..") != std::string_view::npos;
}

void refuse_drop_file(std::string_view failure, std::string_view why) { halt_unopened(failure, std::string(why)); }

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
