// Preloaded into the door by the load tests (LD_PRELOAD): the calls that change a file the door
// opened for writing (its open, write, ftruncate, fsync, fdatasync, close; every rename, unlink and
// remove) are counted, and each can be slowed down, traced or made the moment the door is killed.
//   ECLA_SLOW_IO_US=N      sleep N microseconds before each counted call
//   ECLA_SLOW_IO_TRACE=F   append "COUNT CALL" to file F for each counted call, before it runs
//   ECLA_SLOW_IO_KILL=N    SIGKILL the process at counted call N: before it runs, or after it
//                          with ECLA_SLOW_IO_KILL_AFTER=1
//   ECLA_SLOW_IO_ESTALE_OPEN=NAME, ECLA_SLOW_IO_ESTALE_RENAME=NAME
//                          the first open of a file NAME (any mode), or the first rename onto one,
//                          fails with ESTALE without being made, as a network file system's stale
//                          handle does
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

template <typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using FdFn = int (*)(int);
using RenameFn = int (*)(const char*, const char*);
using UnlinkFn = int (*)(const char*);
using TruncateFn = int (*)(int, off_t);

constexpr int tracked_fds = 4096;
std::array<std::atomic<bool>, tracked_fds> g_tracked{};
std::atomic<long> g_count{0};

long env_number(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::strtol(value, nullptr, 10) : 0;
}

bool tracked(int fd) { return fd >= 0 && fd < tracked_fds && g_tracked[static_cast<std::size_t>(fd)].load(); }

void trace(long count, const char* call)
{
    const char* path = std::getenv("ECLA_SLOW_IO_TRACE");
    if (!path) return;
    static const OpenFn real_open = real<OpenFn>("open");
    static const WriteFn real_write = real<WriteFn>("write");
    static const FdFn real_close = real<FdFn>("close");
    const int fd = real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%ld %s\n", count, call);
    (void)real_write(fd, line, static_cast<std::size_t>(length));
    real_close(fd);
}

// Runs before each counted call: numbers it, traces it, slows it, and kills the process there
// when this is the call asked for. Gives the call's number.
long before_call(const char* call)
{
    const long count = ++g_count;
    trace(count, call);
    if (const long us = env_number("ECLA_SLOW_IO_US"); us > 0) {
        const timespec pause{us / 1000000, (us % 1000000) * 1000};
        ::nanosleep(&pause, nullptr);
    }
    if (count == env_number("ECLA_SLOW_IO_KILL") && env_number("ECLA_SLOW_IO_KILL_AFTER") == 0) ::raise(SIGKILL);
    return count;
}

// True, once, when `path` names the file that the variable `name` gives.
bool stale_once(const char* name, const char* path, std::atomic<bool>& done)
{
    const char* file = std::getenv(name);
    if (!file || !path || done.load()) return false;
    const std::size_t length = std::strlen(path), file_length = std::strlen(file);
    if (length < file_length || std::strcmp(path + length - file_length, file) != 0 ||
        (length > file_length && path[length - file_length - 1] != '/'))
        return false;
    return !done.exchange(true);
}
std::atomic<bool> g_stale_open{false};
std::atomic<bool> g_stale_rename{false};

void after_call(long count)
{
    if (count == env_number("ECLA_SLOW_IO_KILL") && env_number("ECLA_SLOW_IO_KILL_AFTER") != 0) ::raise(SIGKILL);
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    static const OpenFn real_open = real<OpenFn>("open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (stale_once("ECLA_SLOW_IO_ESTALE_OPEN", path, g_stale_open)) {
        errno = ESTALE;
        return -1;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) return real_open(path, flags, mode);
    const long count = before_call("open");
    const int fd = real_open(path, flags, mode);
    struct stat st {};
    if (fd >= 0 && fd < tracked_fds && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        g_tracked[static_cast<std::size_t>(fd)] = true;
    after_call(count);
    return fd;
}

ssize_t write(int fd, const void* data, size_t size)
{
    static const WriteFn real_write = real<WriteFn>("write");
    if (!tracked(fd)) return real_write(fd, data, size);
    const long count = before_call("write");
    const ssize_t written = real_write(fd, data, size);
    after_call(count);
    return written;
}

int fsync(int fd)
{
    static const FdFn real_fsync = real<FdFn>("fsync");
    if (!tracked(fd)) return real_fsync(fd);
    const long count = before_call("fsync");
    const int result = real_fsync(fd);
    after_call(count);
    return result;
}

int fdatasync(int fd)
{
    static const FdFn real_fdatasync = real<FdFn>("fdatasync");
    if (!tracked(fd)) return real_fdatasync(fd);
    const long count = before_call("fdatasync");
    const int result = real_fdatasync(fd);
    after_call(count);
    return result;
}

int ftruncate(int fd, off_t length)
{
    static const TruncateFn real_ftruncate = real<TruncateFn>("ftruncate");
    if (!tracked(fd)) return real_ftruncate(fd, length);
    const long count = before_call("ftruncate");
    const int result = real_ftruncate(fd, length);
    after_call(count);
    return result;
}

int close(int fd)
{
    static const FdFn real_close = real<FdFn>("close");
    if (!tracked(fd)) return real_close(fd);
    g_tracked[static_cast<std::size_t>(fd)] = false;
    const long count = before_call("close");
    const int result = real_close(fd);
    after_call(count);
    return result;
}

int rename(const char* from, const char* to)
{
    static const RenameFn real_rename = real<RenameFn>("rename");
    if (stale_once("ECLA_SLOW_IO_ESTALE_RENAME", to, g_stale_rename)) {
        errno = ESTALE;
        return -1;
    }
    const long count = before_call("rename");
    const int result = real_rename(from, to);
    after_call(count);
    return result;
}

int unlink(const char* path)
{
    static const UnlinkFn real_unlink = real<UnlinkFn>("unlink");
    const long count = before_call("unlink");
    const int result = real_unlink(path);
    after_call(count);
    return result;
}

int remove(const char* path)
{
    static const UnlinkFn real_remove = real<UnlinkFn>("remove");
    const long count = before_call("remove");
    const int result = real_remove(path);
    after_call(count);
    return result;
}

} // extern "C"
