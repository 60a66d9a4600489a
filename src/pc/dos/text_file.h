#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "pc/dos/byte_string.h"
#include "pc/hardware/far_ptr.h"

namespace pc {

// Whether an I/O error ends the program with its run-time error (on) or is only returned (off).
enum class IoCheck { on, off };
// How rewrite replaces an existing file: in place, or through a temporary file renamed over it at
// close. An atomic replacement follows the symbolic links of the program's user and root (another
// user's link is refused with error 5), keeps the old file's permissions, owner and group, refuses
// a read-only file (error 5), removes the temporaries this user's dead processes left, and
// rewrites in place when the directory takes no new file. Files written are never reached through
// another user's link.
enum class Replace { in_place, atomically };

// What reset takes as a file. `anything` reads whatever opens as it comes (a device or a FIFO waits
// for its bytes). The others take only a regular file, or for file_or_fifo also a FIFO, of at most
// input_limit bytes, and read it whole at the open: a directory, a device, a socket or a longer file
// is refused like a file that cannot be opened, with refusal() saying why.
enum class Accept { anything, regular_file, file_or_fifo };
inline constexpr std::size_t input_limit = std::size_t{1} << 20;

// A DOS text file: CR LF line ends written, CR LF or LF read, Ctrl-Z ends the file,
// the name matched without regard to case in its directory.
class TextFile {
public:
    TextFile() = default;
    ~TextFile();
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;

    void assign(std::string_view name);

    // Each gives 0 or the DOS error number; with IoCheck::on an error is a run-time error.
    // A read that fails while reset takes a file in whole is a run-time error (100) whatever `check`
    // says, as the checked reads that would have met it are.
    int reset(IoCheck check = IoCheck::on, Accept accept = Accept::anything);
    int rewrite(IoCheck check = IoCheck::on, Replace replace = Replace::in_place);
    // Appended text goes out at close in one write, synced; a short write is cut back to the old end.
    int append(IoCheck check = IoCheck::on);
    int close(IoCheck check = IoCheck::on);

    // Reads one line: its first Cap characters are kept, the rest up to the line end is skipped.
    template <std::size_t Cap>
    int read_line(ByteString<Cap>& line, IoCheck check = IoCheck::on)
    {
        std::string text;
        const int error = read_line_text(text, Cap, check);
        line = text;
        return error;
    }
    // Reads one character and skips the rest of the line: CR on an empty line, Ctrl-Z at the end.
    int read_line_char(char& c, IoCheck check = IoCheck::on);
    bool eof(IoCheck check = IoCheck::on);

    int write(std::string_view text, IoCheck check = IoCheck::on);
    int write_line(std::string_view text = {}, IoCheck check = IoCheck::on);

    bool is_open() const { return m_fd >= 0; }
    const std::filesystem::path& path() const { return m_path; }
    // Why the last reset refused a name that is there ("is a directory"); empty otherwise.
    std::string_view refusal() const { return m_refusal; }

private:
    enum class Mode { closed, input, output };
    int read_line_text(std::string& text, std::size_t keep, IoCheck check);
    int fill(IoCheck check);
    int peek(int& c, IoCheck check);
    int fail(int error, IoCheck check, const char* operation, int host_errno = 0);
    int open_own(int flags);
    int open_replacement();
    int flush_output();
    int flush_record();
    void discard();

    std::string m_name;
    std::filesystem::path m_path;
    std::filesystem::path m_temporary;
    int m_fd = -1;
    Mode m_mode = Mode::closed;
    bool m_append = false;
    bool m_at_end = false;
    bool m_sync = false;  // a file rewritten in place is synced at close, as a replacement is
    int m_errno = 0;      // the host's reason for the last write failure
    std::string m_reason; // the program's own reason for the last open failure (a refused link)
    std::string m_buffer;
    std::size_t m_position = 0;
    std::string m_refusal;
};

// The DOS error number for a host error (errno).
int dos_error_of(int host_errno);
// Syncs the directory that holds `file`, so that a new name there survives a crash.
void sync_directory_of(const std::filesystem::path& file);
// Writes the whole of `data` through short and interrupted writes; false with errno set (ENOSPC
// for a write that takes nothing).
bool write_all(int fd, std::string_view data);

// The host path of the DOS file `name` in the current directory (find_dos_name), FIFOs candidates
// unless `accept` takes only regular files; every name of another case passed over is said in one
// line on standard error ("ecla: ECLA.REG is a link of user 4242, not followed").
std::filesystem::path find_node_name(std::string_view name, Accept accept);
// rename(2) of a replacement over its target, made once more when the first gives ESTALE: on a
// network file system, a name another client replaced since this one last looked up is a stale
// handle until it is looked up afresh.
int rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// A descriptor closed when it goes out of scope, unless released.
struct OpenFd {
    explicit OpenFd(int descriptor = -1) : fd(descriptor) {}
    ~OpenFd();
    OpenFd(const OpenFd&) = delete;
    OpenFd& operator=(const OpenFd&) = delete;
    int release();
    int fd;
};

// A DOS file of bytes, read in blocks.
class ByteFile {
public:
    ByteFile() = default;
    ~ByteFile();
    ByteFile(const ByteFile&) = delete;
    ByteFile& operator=(const ByteFile&) = delete;

    void assign(std::string_view name);
    // As TextFile::reset; a file taken in whole is then read from memory.
    int reset(IoCheck check = IoCheck::on, Accept accept = Accept::anything);
    // Reads `count` bytes; a short read is a disk read error (100).
    int block_read(void* buffer, std::size_t count, IoCheck check = IoCheck::on);
    // The same into the machine's memory at `target`.
    int block_read(FarPtr target, std::size_t count, IoCheck check = IoCheck::on);
    // Reads up to `count` bytes and gives how many arrived in `got`.
    int block_read_some(void* buffer, std::size_t count, std::size_t& got, IoCheck check = IoCheck::on);
    long file_size();
    int close(IoCheck check = IoCheck::on);
    bool is_open() const { return m_fd >= 0; }
    // The file the last reset looked for, and why it refused a name that is there (as TextFile's).
    const std::filesystem::path& path() const { return m_path; }
    std::string_view refusal() const { return m_refusal; }

private:
    // A failed operation: a run-time error with checking on, else the code given back.
    int fail(int error, IoCheck check, const char* operation, int host_errno);

    std::string m_name;
    std::filesystem::path m_path;
    int m_fd = -1;
    bool m_taken_in = false; // the file's bytes are in m_content, read from m_offset on
    std::string m_content;
    std::size_t m_offset = 0;
    std::string m_refusal;
};

} // namespace pc
