#include "pc/node_files/directory_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "pc/dos/runtime.h"
#include "pc/dos/text_file.h"
#include "pc/machine/machine.h"
#include "pc/node_files/shared_files.h"

namespace pc {

namespace {

// What the lock uses: the program's current directory, where the lock file is, the clock its wait
// is timed on, and the termination request, which ends the wait.
struct Parts {
    const ProgramState& program;
    const MachineClock& clock;
    TerminationRequest& termination;
};

Parts parts()
{
    Machine& m = machine();
    return {m.dos().program(), m.clock(), m.termination()};
}

[[noreturn]] void lock_error(const std::filesystem::path& dir, const std::string& why)
{
    run_error(RuntimeError::access_denied, "lock " + dir.string() + ": " + why);
}

// Tries the lock once: 0 when had, EAGAIN while another program holds it, else the reason.
int try_lock(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
    static bool open_file_locks = true;
    if (open_file_locks) {
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
        if (errno != EINVAL) return errno == EACCES ? EAGAIN : errno;
        open_file_locks = false; // a kernel without them: the process's own record locks
    }
#endif
    if (::fcntl(fd, F_SETLK, &lock) == 0) return 0;
    return errno == EACCES ? EAGAIN : errno;
}

// The lock file of `dir`, opened (and made if need be) for this user and those who share the
// directory only; run-time error 5 when it cannot be.
int open_lock_file(const std::filesystem::path& dir, const char* file_name)
{
    const std::filesystem::path path = dir / file_name;
    const mode_t mode = shared_file_mode(dir);
    OpenFd held{::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode)};
    if (held.fd < 0) lock_error(dir, std::string(file_name) + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(held.fd, &st) != 0 || !S_ISREG(st.st_mode)) lock_error(dir, std::string(file_name) + " is not a file");
    if (st.st_uid == ::geteuid()) {
        // Whoever may open the file may hold the lock: none but the user and the directory's group.
        struct stat d {};
        if (mode == 0660 && ::stat(dir.c_str(), &d) == 0 && st.st_gid != d.st_gid)
            (void)!::fchown(held.fd, static_cast<uid_t>(-1), d.st_gid);
        if ((st.st_mode & 07777) != mode) (void)::fchmod(held.fd, mode);
    } else if (!shared_file_trusted(dir, st) || (st.st_mode & 0007) != 0) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        lock_error(dir, std::string(file_name) + " may be opened by others (user " + std::to_string(st.st_uid) +
                            ", mode " + octal + ")");
    }
    return held.release();
}

} // namespace

void DirectoryLock::check_can_lock()
{
    const std::filesystem::path dir = parts().program.current_directory;
    OpenFd held{open_lock_file(dir, file_name)};
    int error;
    do error = try_lock(held.fd);
    while (error == EINTR);
    // Closing the descriptor lets a lock just had go again.
    if (error != 0 && error != EAGAIN) lock_error(dir, std::string(file_name) + ": " + std::strerror(error));
}

DirectoryLock::DirectoryLock(Wait wait)
{
    const Parts p = parts();
    const std::filesystem::path dir = p.program.current_directory;
    OpenFd held{open_lock_file(dir, file_name)};
    const std::int64_t started = p.clock.elapsed_us();
    for (;;) {
        const int error = try_lock(held.fd);
        if (error == 0) {
            m_fd = held.release();
            return;
        }
        if (error == EINTR) continue;
        if (error != EAGAIN) lock_error(dir, std::string(file_name) + ": " + std::strerror(error));
        if (wait == Wait::not_at_all) return;
        if (p.clock.elapsed_us() - started >= std::int64_t{wait_limit_ms} * 1000)
            lock_error(dir, "held by another program for " + std::to_string(wait_limit_ms / 1000) + " s");
        // The wait ends early when the program is asked to end (the manual clock of a test waits not).
        p.termination.check();
        delay(retry_ms);
    }
}

DirectoryLock::~DirectoryLock()
{
    if (m_fd >= 0) ::close(m_fd);
}

} // namespace pc
