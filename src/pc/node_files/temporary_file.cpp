/*
 * Creates uniquely named files beside a target and later removes those whose creating process is
 * gone. The pid in the name links the two steps: create_temporary writes it, temporary_owner_pid
 * parses it back, and remove_stale_temporaries asks the system whether that process still exists
 * before it unlinks the file.
 */
#include "pc/node_files/temporary_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace pc {

namespace {

constexpr std::size_t random_letters = 6;
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Leaves out the closing null, so 62 characters can be picked.
constexpr std::size_t alphabet_size = sizeof alphabet - 1;

bool alphanumeric(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string random_suffix()
{
    unsigned char bytes[random_letters];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // The call may be interrupted or give fewer bytes than asked, so the loop goes on from
        // what it has.
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (errno != EINTR) break;
    }
    // Without the kernel's randomness (never on Linux) the clock and the pid still vary the name.
    for (std::size_t i = got; i < sizeof bytes; ++i)
        bytes[i] = static_cast<unsigned char>((::getpid() * 31 + static_cast<long>(i) * 7 + ::time(nullptr)) & 0xFF);
    std::string text;
    for (const unsigned char b : bytes) text += alphabet[b % alphabet_size];
    return text;
}

// A process that still runs, or that this user may not signal (so it runs, as someone else).
bool process_runs(long pid) { return pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

} // namespace

int create_temporary(const std::filesystem::path& target, mode_t mode, std::filesystem::path& name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = target;
        name += ".tmp" + std::to_string(::getpid()) + "." + random_suffix();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // Only a name already taken is worth another suffix; other errors would come back, so they
        // go to the caller at once.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

long temporary_owner_pid(std::string_view target_name, std::string_view name)
{
    const std::string prefix = std::string(target_name) + ".tmp";
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return 0;
    name.remove_prefix(prefix.size());
    const std::size_t dot = name.find('.');
    // One to nine digits with no leading zero: the number fits a long, and 0 stays free to mean no
    // match. For target blt.bbs, "blt.bbs.tmp123.AbC9xy" gives 123, while "blt.bbs.tmp0123.AbC9xy"
    // gives 0.
    if (dot == 0 || dot == std::string_view::npos || dot > 9 || name[0] == '0') return 0;
    long pid = 0;
    for (const char c : name.substr(0, dot)) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
    }
    const std::string_view letters = name.substr(dot + 1);
    if (letters.size() != random_letters) return 0;
    for (const char c : letters)
        if (!alphanumeric(c)) return 0;
    return pid;
}

void remove_stale_temporaries(const std::filesystem::path& target)
{
    const std::string target_name = target.filename().string();
    std::error_code ec;
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    // With ec, a directory that cannot be opened gives an empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        const long pid = temporary_owner_pid(target_name, name);
        if (pid == 0 || process_runs(pid)) continue;
        struct stat st {};
        // lstat looks at a link itself, not at what it points to, so a link fails the regular-file
        // test and stays.
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        (void)::unlink(entry.path().c_str());
    }
}

} // namespace pc
