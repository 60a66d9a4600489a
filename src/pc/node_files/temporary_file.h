#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace pc {

// Creates a new file beside `target`, named "<target's name>.tmp<pid>.<six random letters and
// digits>", exclusively and without following a link, with `mode`. Gives the descriptor and its
// name, or -1 with errno.
int create_temporary(const std::filesystem::path& target, mode_t mode, std::filesystem::path& name);

// The process id that a temporary file of `target_name` carries in its name `name`, or 0 when the
// name is not of that pattern.
long temporary_owner_pid(std::string_view target_name, std::string_view name);

// Removes the temporaries of `target` that processes of this user which no longer run left
// behind: a file of another user, a link, a live process's or any other name stays.
void remove_stale_temporaries(const std::filesystem::path& target);

} // namespace pc
