#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace pc {

// The mode of the files that the programs sharing `directory` share (its lock file and intent
// record): 0660 when the directory is shared by group (group-writable or set-group-ID), else 0600.
mode_t shared_file_mode(const std::filesystem::path& directory);
// True when a file that the programs of `directory` share may be trusted: it is this user's or
// root's, or the directory is shared by group and the file is of its group and nobody else's.
bool shared_file_trusted(const std::filesystem::path& directory, const struct stat& file);

// True when the door may take a file of `directory` as the sysop's (to read it, to keep its mode and
// owner when it is replaced): it is this user's, root's or the directory owner's, or the directory is
// shared by group and the file is of its group and not writable by others. Anyone else's file (a
// planted one in a sticky or group-writable directory) is skipped.
bool node_file_trusted(const std::filesystem::path& directory, const struct stat& file);

// "user 4242": whose a file is, for the line that says why it was skipped.
std::string owner_text(const struct stat& file);

} // namespace pc
