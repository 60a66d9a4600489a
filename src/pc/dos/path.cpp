/*
 * Maps a DOS file name to a host path: separators are converted, a relative name is put under the
 * given directory, and a scan of the parent directory picks the entry to use. Only the last
 * component is matched without regard to case; the directories before it must be spelled as the
 * host has them. With no match the path comes back as written, so a new file gets the caller's
 * spelling.
 */
#include "pc/dos/path.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

namespace pc {

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // toupper is undefined for negative values, which a plain char above 127 can be,
               // hence the casts.
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

} // namespace

std::filesystem::path resolve_dos_name(const std::filesystem::path& directory, std::string_view name)
{
    std::string text(name);
    std::replace(text.begin(), text.end(), '\\', '/');
    std::filesystem::path path(text);
    if (path.is_relative()) path = directory / path;
    // A name ending in a separator has no last component to look up.
    if (!path.has_filename()) return path;
    // DOS sees one file per name: where several differ only in case (a board that writes its drop
    // file in both cases), the one written last is that file.
    const std::filesystem::path parent = path.parent_path();
    const std::string wanted = path.filename().string();
    std::error_code ec;
    std::filesystem::path found;
    std::filesystem::file_time_type found_time{};
    int matches = 0;
    for (std::filesystem::directory_iterator it(parent.empty() ? "." : parent, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string candidate = it->path().filename().string();
        if (!same_ignoring_case(candidate, wanted)) continue;
        std::error_code time_error;
        const auto written = std::filesystem::last_write_time(parent / candidate, time_error);
        // On equal times the exact spelling wins, whatever order the directory is listed in.
        const bool newer = !time_error && (written > found_time || (written == found_time && candidate == wanted));
        // The first match is taken even when its time cannot be read, so one match is enough for a
        // result.
        if (++matches == 1 || newer) {
            found = parent / candidate;
            found_time = time_error ? std::filesystem::file_time_type{} : written;
        }
    }
    if (matches == 0) return path;
    // symlink_status does not follow the last link, so a dangling link under this name counts as
    // present.
    if (matches == 1 && std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return path;
    return found;
}

} // namespace pc
