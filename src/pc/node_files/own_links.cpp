#include "pc/node_files/own_links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pc {

namespace {

constexpr int max_hops = 40; // as many links as the kernel follows in one name

bool own_link(uid_t owner) { return owner == ::geteuid() || owner == 0; }

} // namespace

LinkWalk follow_own_links(const std::filesystem::path& path)
{
    LinkWalk walk{path, {}, 0};
    for (int hop = 0; hop < max_hops; ++hop) {
        // The link itself, held open: its owner and its text are read from the same inode.
        const int fd = ::open(walk.target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return walk;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) {
            ::close(fd);
            return walk;
        }
        if (!own_link(st.st_uid)) {
            ::close(fd);
            walk.refused = walk.target;
            walk.refused_owner = st.st_uid;
            return walk;
        }
        std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlinkat(fd, "", text.data(), text.size());
        ::close(fd);
        if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return walk;
        text.resize(static_cast<std::size_t>(n));
        const std::filesystem::path next(text);
        walk.target = next.is_absolute() ? next : walk.target.parent_path() / next;
    }
    return walk;
}

std::string refused_link_text(const LinkWalk& walk)
{
    return walk.refused.string() + " is a link of user " + std::to_string(walk.refused_owner) + ", not followed";
}

int open_through_own_links(const std::filesystem::path& path, int flags, mode_t mode, LinkWalk& walk)
{
    // A link that appears at the end of the walk between the walk and the open is walked again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        walk = follow_own_links(path);
        if (!walk.refused.empty()) {
            errno = EACCES;
            return -1;
        }
        const int fd = ::open(walk.target.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != ELOOP) return fd;
    }
    errno = ELOOP;
    return -1;
}

} // namespace pc
