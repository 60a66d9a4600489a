#include "host/console/last_words_show.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/cp437.h"
#include "pc/program_name.h"

namespace host {

namespace {

constexpr char escape = 0x1B;
constexpr char end_of_file = 0x1A;

// The length of the select-graphic-rendition sequence "ESC [ digits and semicolons m" at `at`, or 0.
std::size_t colour_sequence(std::string_view bytes, std::size_t at)
{
    if (at + 2 >= bytes.size() || bytes[at + 1] != '[') return 0;
    for (std::size_t i = at + 2; i < bytes.size() && i < at + 32; ++i) {
        if (bytes[i] == 'm') return i + 1 - at;
        if (bytes[i] != ';' && (bytes[i] < '0' || bytes[i] > '9')) return 0;
    }
    return 0;
}

// The length of any other escape sequence at `at` (dropped whole), at least the ESC itself.
std::size_t other_sequence(std::string_view bytes, std::size_t at)
{
    if (at + 1 >= bytes.size() || bytes[at + 1] != '[') return 1;
    std::size_t i = at + 2;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x20 &&
           static_cast<unsigned char>(bytes[i]) < 0x40)
        ++i;
    return i < bytes.size() ? i + 1 - at : i - at;
}

// Opens a message file the way the door reads one: a regular file, reached through links only when
// each link on the way is this user's or root's (another user's link in a shared node directory
// shows the sysop nothing of its choosing); a FIFO or a device under the name is refused, never
// waited on or read without end. -1 on failure, with errno set and `why` saying it when errno alone
// does not.
int open_message_file(std::string path, std::string& why)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return -1;
        if (!S_ISLNK(st.st_mode)) {
            if (!S_ISREG(st.st_mode)) {
                why = "is not a regular file";
                return -1;
            }
            const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) return -1;
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                ::close(fd);
                why = "is not a regular file";
                return -1;
            }
            return fd;
        }
        if (st.st_uid != ::geteuid() && st.st_uid != 0) {
            why = "is a link of user " + std::to_string(st.st_uid) + ", which is not followed";
            return -1;
        }
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return -1;
        target.resize(static_cast<std::size_t>(n));
        if (target.empty() || target[0] != '/') {
            const std::size_t slash = path.rfind('/');
            target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
        }
        path = target;
    }
    errno = ELOOP;
    return -1;
}

bool read_whole(int fd, std::string& bytes)
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

std::string message_file_text(std::string_view bytes, bool colours)
{
    std::string out;
    for (std::size_t at = 0; at < bytes.size();) {
        const char c = bytes[at];
        if (c == end_of_file) break;
        if (c == '\r') {
            if (at + 1 >= bytes.size() || bytes[at + 1] != '\n') out += '\n';
            ++at;
        } else if (c == '\n') {
            out += '\n';
            ++at;
        } else if (c == escape) {
            // Only colours reach the terminal: a file the caller's words went into moves no cursor.
            const std::size_t colour = colour_sequence(bytes, at);
            if (colour > 0) {
                if (colours) out.append(bytes.substr(at, colour));
                at += colour;
            } else {
                at += other_sequence(bytes, at);
            }
        } else {
            append_utf8(out, cp437_glyph(static_cast<std::uint8_t>(c)));
            ++at;
        }
    }
    if (colours) out += "\x1b[0m";
    return out;
}

int show_last_words(const std::string& directory, bool bulletins, bool terminal)
{
    const char* name = bulletins ? (terminal ? "bltg.bbs" : "blt.bbs") : (terminal ? "commentg.bbs" : "comment.bbs");
    const std::string path = directory + "/" + name;
    // A directory that is not there is a mistake in the command, not a node without words yet.
    struct stat st {};
    const bool found = ::stat(directory.c_str(), &st) == 0;
    if (!found || !S_ISDIR(st.st_mode)) {
        const std::string why = !found && errno == ENOENT ? "there is no such directory"
                                : !found                  ? std::strerror(errno)
                                                          : "is not a directory";
        std::fprintf(stderr, "%s\n", pc::program_line("--show: " + directory + ": " + why).c_str());
        return 2;
    }
    std::string why;
    const int fd = open_message_file(path, why);
    if (fd < 0) {
        if (!why.empty() || errno != ENOENT) {
            std::fprintf(stderr, "%s\n",
                         pc::program_line(path + ": " + (why.empty() ? std::strerror(errno) : why)).c_str());
            return 1;
        }
        const std::string what = bulletins ? "bulletin" : "last words";
        std::fprintf(stderr, "%s\n",
                     pc::program_line(path + ": there is no such file (no " + what + " here yet)").c_str());
        return 1;
    }
    std::string bytes;
    const bool read = read_whole(fd, bytes);
    const int read_errno = errno;
    ::close(fd);
    if (!read) {
        std::fprintf(stderr, "%s\n", pc::program_line(path + ": " + std::strerror(read_errno)).c_str());
        return 1;
    }
    const std::string text = message_file_text(bytes, terminal);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

} // namespace host
