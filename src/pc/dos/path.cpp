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
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)) || !path.has_filename()) return path;
    const std::filesystem::path parent = path.parent_path();
    const std::string wanted = path.filename().string();
    for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string candidate = it->path().filename().string();
        if (same_ignoring_case(candidate, wanted)) return parent / candidate;
    }
    return path;
}

} // namespace pc
