#include "host/console/last_words_show.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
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
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (errno != ENOENT) {
            std::fprintf(stderr, "%s\n", pc::program_line(path + ": " + std::strerror(errno)).c_str());
            return 1;
        }
        const std::string what = bulletins ? "bulletin" : "last words";
        std::fprintf(stderr, "%s\n",
                     pc::program_line(path + ": there is no such file (no " + what + " here yet)").c_str());
        return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string text = message_file_text(bytes, terminal);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

} // namespace host
