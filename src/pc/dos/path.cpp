#include "pc/dos/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

#include "pc/node_files/shared_files.h"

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

bool own_or_root(uid_t owner) { return owner == ::geteuid() || owner == 0; }

enum class Standing { candidate, stand_in, passed_over };

// Whether the name `st` describes may be taken for the file: a candidate (an own link, a trusted
// file), a stand-in (a trusted directory, device or socket of the name, taken only when there is no
// candidate, so that its open says what it is), or passed over, `why` saying whose it is.
Standing standing_of(const std::filesystem::path& directory, const struct stat& st, bool fifo_too, std::string& why)
{
    if (S_ISLNK(st.st_mode)) {
        if (own_or_root(st.st_uid)) return Standing::candidate;
        why = "is a link of " + owner_text(st) + ", not followed";
        return Standing::passed_over;
    }
    if (!node_file_trusted(directory, st)) {
        why = std::string(S_ISREG(st.st_mode)    ? "is a file of "
                          : S_ISFIFO(st.st_mode) ? "is a FIFO of "
                                                 : "is of ") +
              owner_text(st) + ", not used";
        return Standing::passed_over;
    }
    return S_ISREG(st.st_mode) || (S_ISFIFO(st.st_mode) && fifo_too) ? Standing::candidate : Standing::stand_in;
}

} // namespace

DosName find_dos_name(const std::filesystem::path& directory, std::string_view name, bool fifo_too)
{
    std::string text(name);
    std::replace(text.begin(), text.end(), '\\', '/');
    std::filesystem::path path(text);
    if (path.is_relative()) path = directory / path;
    DosName found{path, {}};
    if (!path.has_filename()) return found;
    // DOS sees one file per name: where several differ only in case (a board that writes its drop
    // file in both cases), the one written last is that file. A name that another user put there
    // (a link, a newer copy) is not the sysop's file and is passed over.
    const std::filesystem::path parent = path.parent_path();
    const std::filesystem::path parent_or_here = parent.empty() ? "." : parent;
    const std::string wanted = path.filename().string();
    std::error_code ec;
    bool chosen = false;
    std::filesystem::file_time_type chosen_time{};
    std::vector<std::pair<std::filesystem::path, std::string>> passed;
    std::filesystem::path stand_in;
    for (std::filesystem::directory_iterator it(parent_or_here, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string variant = it->path().filename().string();
        if (!same_ignoring_case(variant, wanted)) continue;
        const std::filesystem::path at = parent / variant;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) continue;
        std::string why;
        const Standing standing = standing_of(parent_or_here, st, fifo_too, why);
        if (standing == Standing::passed_over) passed.emplace_back(at, variant + " " + why);
        if (standing == Standing::stand_in && (stand_in.empty() || variant == wanted)) stand_in = at;
        if (standing != Standing::candidate) continue;
        std::error_code time_error;
        const auto written = std::filesystem::last_write_time(at, time_error);
        const auto when = time_error ? std::filesystem::file_time_type{} : written;
        if (!chosen || when > chosen_time || (when == chosen_time && variant == wanted)) {
            found.path = at;
            chosen_time = when;
            chosen = true;
        }
    }
    if (!chosen && !stand_in.empty() && !std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
        found.path = stand_in;
    for (auto& [at, why] : passed)
        if (at != found.path) found.skipped.push_back(std::move(why));
    return found;
}

std::filesystem::path resolve_dos_name(const std::filesystem::path& directory, std::string_view name)
{
    return find_dos_name(directory, name).path;
}

} // namespace pc
