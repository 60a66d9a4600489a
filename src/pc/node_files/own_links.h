#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace pc {

// Where a file name leads when symbolic links are followed only when they belong to the program's
// own user or to root, the rule the kernel keeps in sticky directories: a link that anybody else
// made is refused, so nobody who can write a shared directory can point the program's writes at a
// file of their choosing.
struct LinkWalk {
    std::filesystem::path target;  // the file reached, which need not exist
    std::filesystem::path refused; // the link that was not followed, or empty
    uid_t refused_owner = 0;
};

// Follows the links of `path` hop by hop, each link's owner read from the link itself.
LinkWalk follow_own_links(const std::filesystem::path& path);

// "comment.bbs is a link of user 4242, not followed": why the walk stopped at a link.
std::string refused_link_text(const LinkWalk& walk);

// Opens the file `path` leads to through own links, the last step with O_NOFOLLOW so that a link
// put in place after the walk is not followed either. Gives the descriptor, or -1 with errno:
// EACCES for a refused link (`walk.refused` names it).
int open_through_own_links(const std::filesystem::path& path, int flags, mode_t mode, LinkWalk& walk);

} // namespace pc
