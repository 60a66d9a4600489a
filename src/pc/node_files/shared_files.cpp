/*
 * Decides by owner, group and mode bits which files of a shared directory are accepted. The user's
 * own and root's pass before the directory is examined; where it cannot be examined, the stricter
 * answer is given.
 */
#include "pc/node_files/shared_files.h"

#include <unistd.h>

namespace pc {

namespace {

bool shared_by_group(const struct stat& dir) { return (dir.st_mode & (S_IWGRP | S_ISGID)) != 0; }

} // namespace

mode_t shared_file_mode(const std::filesystem::path& directory)
{
    struct stat dir {};
    return ::stat(directory.c_str(), &dir) == 0 && shared_by_group(dir) ? 0660 : 0600;
}

bool shared_file_trusted(const std::filesystem::path& directory, const struct stat& file)
{
    if (file.st_uid == ::geteuid() || file.st_uid == 0) return true;
    struct stat dir {};
    // Others may have no permission at all: 0660 passes, 0664 does not.
    return ::stat(directory.c_str(), &dir) == 0 && shared_by_group(dir) && file.st_gid == dir.st_gid &&
           (file.st_mode & 0007) == 0;
}

bool node_file_trusted(const std::filesystem::path& directory, const struct stat& file)
{
    if (file.st_uid == ::geteuid() || file.st_uid == 0) return true;
    struct stat dir {};
    // An empty path stands for the current directory.
    if (::stat(directory.empty() ? "." : directory.c_str(), &dir) != 0) return false;
    if (file.st_uid == dir.st_uid) return true;
    return shared_by_group(dir) && file.st_gid == dir.st_gid && (file.st_mode & S_IWOTH) == 0;
}

std::string owner_text(const struct stat& file) { return "user " + std::to_string(file.st_uid); }

} // namespace pc
