/*
 * Holds an exclusive flock on the current directory through an open descriptor, which the
 * destructor closes to release it.
 */
#include "pc/dos/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "pc/machine/machine.h"

namespace pc {

DirectoryLock::DirectoryLock()
{
    m_fd = ::open(machine().dos().program().current_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) return;
    while (::flock(m_fd, LOCK_EX) != 0) {
        // A signal may interrupt the wait, so it starts again.
        if (errno == EINTR) continue;
        ::close(m_fd);
        m_fd = -1;
        return;
    }
}

DirectoryLock::~DirectoryLock()
{
    if (m_fd >= 0) ::close(m_fd);
}

} // namespace pc
