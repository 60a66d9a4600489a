/*
 * Resolves directory names against the program's own current directory, not the host process's,
 * for naming or testing them.
 */
#include "pc/dos/directory.h"

#include <filesystem>
#include <system_error>

#include "pc/machine/machine.h"

namespace pc {

namespace {

// What the directory services use: the program's current directory.
const std::filesystem::path& current_directory() { return machine().dos().program().current_directory; }

std::filesystem::path host_directory(std::string_view name)
{
    const std::filesystem::path& current = current_directory();
    return name.empty() ? current : current / std::filesystem::path(name);
}

} // namespace

std::string full_directory_name(std::string_view name)
{
    std::string path = host_directory(name).lexically_normal().string();
    // Normalising "a/b/.." leaves "a/", so the last slash is dropped; the size test keeps the root
    // "/" whole.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool directory_exists(std::string_view name)
{
    std::error_code error;
    // With an error code, a failed lookup gives false instead of throwing.
    return std::filesystem::is_directory(host_directory(name), error);
}

} // namespace pc
