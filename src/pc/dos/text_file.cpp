#include "pc/dos/text_file.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "pc/dos/path.h"
#include "pc/dos/runtime.h"
#include "pc/machine/machine.h"
#include "pc/node_files/own_links.h"
#include "pc/node_files/shared_files.h"
#include "pc/node_files/temporary_file.h"
#include "pc/program_name.h"

namespace pc {

namespace {

// What the file services use: DOS's state for the program (its current directory, its standard
// error, the images read into memory), the PC's memory a block read fills, and the machine's wait
// with the termination request, for a read that waits.
struct Parts {
    DosState& dos;
    Memory& memory;
    EventLoop& events;
    TerminationRequest& termination;
};

Parts parts()
{
    Machine& m = machine();
    return {m.dos(), m.hardware().memory(), m.events(), m.termination()};
}

constexpr char ctrl_z = 0x1A;
constexpr std::size_t read_chunk = 4096;

const char* dos_error_text(int error)
{
    switch (error) {
    case RuntimeError::file_not_found: return "File not found";
    case RuntimeError::path_not_found: return "Path not found";
    case RuntimeError::access_denied: return "File access denied";
    case RuntimeError::disk_read: return "Disk read error";
    case RuntimeError::disk_write: return "Disk write error";
    case RuntimeError::file_not_open: return "File not open";
    case RuntimeError::file_not_open_for_input: return "File not open for input";
    case RuntimeError::file_not_open_for_output: return "File not open for output";
    default: return "I/O error";
    }
}

// "rewrite commentg.bbs: Permission denied": the operation, the file and the reason (the host's,
// unless `reason` gives one of the program's own).
std::string failure_text(const char* operation, std::string_view name, int error, int host_errno,
                         const std::string& reason = {})
{
    return std::string(operation) + " " + std::string(name) + ": " +
           (!reason.empty()   ? reason
            : host_errno != 0 ? std::strerror(host_errno)
                              : dos_error_text(error));
}

// A reset that failed: "reset ecla.cfg: is larger than 1 MB" for a refusal, else the host's reason.
int fail_to_open(int error, IoCheck check, std::string_view name, const std::string& refusal, int host_errno)
{
    if (check == IoCheck::off) return error;
    if (!refusal.empty()) run_error(error, "reset " + std::string(name) + ": " + refusal);
    run_error(error, failure_text("reset", name, error, host_errno));
}

} // namespace

int dos_error_of(int host_errno)
{
    switch (host_errno) {
    case ENOENT: return RuntimeError::file_not_found;
    case ENOTDIR: return RuntimeError::path_not_found;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return RuntimeError::access_denied;
    default: return RuntimeError::access_denied;
    }
}

namespace {

// Why a name that is there is not read as `accept` asks; empty when it is read.
const char* refusal_of(const struct stat& st, Accept accept)
{
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (accept == Accept::anything) return "";
    if (S_ISREG(st.st_mode)) return static_cast<std::uintmax_t>(st.st_size) > input_limit ? "is larger than 1 MB" : "";
    if (S_ISFIFO(st.st_mode)) return accept == Accept::file_or_fifo ? "" : "is a FIFO";
    if (S_ISSOCK(st.st_mode)) return "is a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device";
    return "is not a file";
}

// Why a walk to a file for reading stopped at another user's link.
std::string refused_link_refusal(const std::filesystem::path& path, const LinkWalk& walk)
{
    const std::string link = "is a link of user " + std::to_string(walk.refused_owner) + ", not followed";
    return walk.refused == path ? link : "leads to " + walk.refused.string() + ", which " + link;
}

// Opens for reading; a directory is not a file, nor is anything else `accept` refuses (`refusal`
// says why). Links are followed only when they are the program's user's or root's, and a file
// reached without a link is read only when its owner is one the directory trusts, so that no other
// user of a shared directory can make the program read what only its user may. The open never
// waits (a FIFO without a writer), and reads wait for data only on a device or FIFO.
int open_for_reading(const std::filesystem::path& path, int& fd, Accept accept, std::string& refusal)
{
    refusal.clear();
    LinkWalk walk;
    fd = open_through_own_links(path, O_RDONLY | O_NONBLOCK, 0, walk);
    if (fd < 0) {
        const int open_errno = errno;
        struct stat st {};
        if (!walk.refused.empty()) refusal = refused_link_refusal(path, walk);
        // A socket in the directory does not open at all; say what it is.
        else if ((open_errno == ENXIO || open_errno == ENODEV) && ::stat(walk.target.c_str(), &st) == 0)
            refusal = refusal_of(st, accept == Accept::anything ? Accept::regular_file : accept);
        errno = open_errno;
        return dos_error_of(open_errno);
    }
    struct stat st {};
    refusal = ::fstat(fd, &st) != 0 ? "is not a file" : refusal_of(st, accept);
    if (refusal.empty() && walk.target == path && !node_file_trusted(path.parent_path(), st))
        refusal = std::string(S_ISFIFO(st.st_mode) ? "is a FIFO of " : "is a file of ") + owner_text(st) + ", not used";
    if (!refusal.empty()) {
        ::close(fd);
        fd = -1;
        errno = S_ISDIR(st.st_mode) ? EISDIR : refusal.find(" of user ") != std::string::npos ? EACCES : EINVAL;
        return RuntimeError::access_denied;
    }
    if (S_ISREG(st.st_mode)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return 0;
}

// One read that waits for data while the program may still be asked to end.
ssize_t read_waiting(int fd, void* buffer, std::size_t size)
{
    const Parts p = parts();
    for (;;) {
        // A file without end (a link to /dev/zero, a FIFO that never closes) cannot hold the program.
        p.termination.check();
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        if (errno == EINTR) continue;
        // Nothing there yet from the FIFO's writer: wait for it, or for the request to end.
        p.events.wait_for_descriptor(fd, POLLIN);
    }
}

// Reads a bounded input whole into `content`: no more than input_limit bytes are ever held, and a
// FIFO whose writer goes on past them is refused rather than read to its end.
int take_in(int fd, std::string& content, std::string& refusal)
{
    content.clear();
    for (;;) {
        const std::size_t old = content.size();
        content.resize(old + std::min(read_chunk, input_limit + 1 - old));
        const ssize_t n = read_waiting(fd, content.data() + old, content.size() - old);
        if (n < 0) {
            content.clear();
            return RuntimeError::disk_read;
        }
        content.resize(old + static_cast<std::size_t>(n));
        if (n == 0) return 0;
        if (content.size() > input_limit) {
            content.clear();
            refusal = "is larger than 1 MB";
            errno = EFBIG;
            return RuntimeError::access_denied;
        }
    }
}

// A bounded open: the kind and size checked, then the whole file taken in. A refusal and an open
// failure are `check`'s to report; a failed read is a run-time error, as a checked read's is.
int open_and_take_in(const std::filesystem::path& path, std::string_view name, int& fd, Accept accept,
                     std::string& refusal, std::string& content)
{
    int error = open_for_reading(path, fd, accept, refusal);
    if (error != 0 || accept == Accept::anything) return error;
    error = take_in(fd, content, refusal);
    if (error == 0) return 0;
    const int read_errno = errno;
    ::close(fd);
    fd = -1;
    if (error == RuntimeError::disk_read) run_error(error, failure_text("read", name, error, read_errno));
    errno = read_errno;
    return error;
}

} // namespace

void sync_directory_of(const std::filesystem::path& file)
{
    std::filesystem::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to)
{
    const int result = ::rename(from.c_str(), to.c_str());
    if (result == 0 || errno != ESTALE) return result;
    return ::rename(from.c_str(), to.c_str());
}

OpenFd::~OpenFd()
{
    if (fd >= 0) ::close(fd);
}

int OpenFd::release() { return std::exchange(fd, -1); }

namespace {} // namespace

std::filesystem::path find_node_name(std::string_view name, Accept accept)
{
    DosState& dos = parts().dos;
    DosName found = find_dos_name(dos.program().current_directory, name, accept != Accept::regular_file);
    // A probe (Accept::anything) says nothing: the read that takes the file says it.
    if (accept != Accept::anything)
        for (const std::string& line : found.skipped)
            dos.write_standard_error(program_line(dos.program().program_name, line));
    return std::move(found.path);
}

namespace {

// "ecla: commentg.bbs is a FIFO of user 4242: replaced by a file of this user's"
void note_replaced_stranger(const std::filesystem::path& path, const struct stat& old)
{
    DosState& dos = parts().dos;
    dos.write_standard_error(program_line(dos.program().program_name, path.filename().string() + " is " +
                                                                          (S_ISREG(old.st_mode)    ? "a file"
                                                                           : S_ISFIFO(old.st_mode) ? "a FIFO"
                                                                                                   : "a name") +
                                                                          " of " + owner_text(old) +
                                                                          ": replaced by a file of this user's"));
}

mode_t current_umask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Gives the new file the old one's permissions, owner and group, as far as this process may.
void take_over_attributes(int fd, const struct stat& old)
{
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)!::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    (void)::fchmod(fd, old.st_mode & 07777);
}

} // namespace

TextFile::~TextFile() { discard(); }

void TextFile::discard()
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (!m_temporary.empty()) {
        std::error_code ec;
        std::filesystem::remove(m_temporary, ec);
        m_temporary.clear();
    }
    m_mode = Mode::closed;
    m_sync = false;
    m_reason.clear();
    m_buffer.clear();
    m_position = 0;
}

void TextFile::assign(std::string_view name)
{
    discard();
    m_name = name;
}

int TextFile::fail(int error, IoCheck check, const char* operation, int host_errno)
{
    if (check == IoCheck::on) run_error(error, failure_text(operation, m_name, error, host_errno, m_reason));
    return error;
}

int TextFile::open_own(int flags)
{
    LinkWalk walk;
    m_fd = open_through_own_links(m_path, flags, 0644, walk);
    if (m_fd >= 0) return 0;
    const int host_errno = errno;
    if (!walk.refused.empty()) m_reason = refused_link_text(walk);
    errno = host_errno;
    return dos_error_of(host_errno);
}

int TextFile::reset(IoCheck check, Accept accept)
{
    discard();
    m_path = find_node_name(m_name, accept);
    const int error = open_and_take_in(m_path, m_name, m_fd, accept, m_refusal, m_buffer);
    if (error != 0) return fail_to_open(error, check, m_name, m_refusal, errno);
    m_mode = Mode::input;
    // A file taken in whole is all in the buffer: no read follows.
    m_at_end = accept != Accept::anything;
    return 0;
}

int TextFile::rewrite(IoCheck check, Replace replace)
{
    discard();
    m_path = find_node_name(m_name, Accept::regular_file);
    m_append = false;
    if (replace == Replace::atomically) {
        const int error = open_replacement();
        if (error != 0) return fail(error, check, "rewrite", errno);
    } else if (const int error = open_own(O_WRONLY | O_CREAT | O_TRUNC); error != 0) {
        return fail(error, check, "rewrite", errno);
    }
    m_mode = Mode::output;
    return 0;
}

// Opens the file that will replace m_path at close: a temporary beside the target its own links
// lead to, or the target itself when its directory takes no new file.
int TextFile::open_replacement()
{
    const LinkWalk walk = follow_own_links(m_path);
    if (!walk.refused.empty()) {
        m_reason = refused_link_text(walk);
        errno = EACCES;
        return RuntimeError::access_denied;
    }
    const bool through_link = walk.target != m_path;
    m_path = walk.target;
    struct stat old {};
    const bool exists = ::lstat(m_path.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) {
        errno = EISDIR;
        return RuntimeError::access_denied;
    }
    // Another user's file in a shared directory (a FIFO or a file they planted) gives the replacement
    // nothing of its own: it is made as a new file of the program's, and never written in place.
    const bool trusted = !exists || through_link || node_file_trusted(m_path.parent_path(), old);
    // Only a regular file of the sysop's is replaced: a FIFO or a device in its place is not the file.
    if (exists && trusted && !S_ISREG(old.st_mode)) {
        m_reason = refusal_of(old, Accept::regular_file);
        errno = EINVAL;
        return RuntimeError::access_denied;
    }
    // A file without write permission is read-only, as DOS's attribute is, even to root; on a
    // read-only file system the reason is that.
    if (exists && trusted && ((old.st_mode & 0222) == 0 || ::access(m_path.c_str(), W_OK) != 0)) {
        if (errno != EROFS) errno = EACCES;
        return RuntimeError::access_denied;
    }
    remove_stale_temporaries(m_path);
    m_fd = create_temporary(m_path, 0600, m_temporary);
    const int open_errno = errno;
    if (m_fd >= 0) {
        if (exists && trusted) take_over_attributes(m_fd, old);
        else (void)::fchmod(m_fd, 0644 & ~current_umask());
        if (exists && !trusted) note_replaced_stranger(m_path, old);
        return 0;
    }
    m_temporary.clear();
    if (open_errno != EACCES && open_errno != EPERM) {
        errno = open_errno;
        return dos_error_of(open_errno);
    }
    if (!trusted) {
        m_reason = "is a file of " + owner_text(old) + ", not used";
        errno = EACCES;
        return RuntimeError::access_denied;
    }
    // The directory refuses new files but the file itself may be writable: rewrite it in place.
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (m_fd < 0) return dos_error_of(errno);
    m_sync = true;
    return 0;
}

int TextFile::append(IoCheck check)
{
    discard();
    m_path = find_node_name(m_name, Accept::regular_file);
    if (const int error = open_own(O_WRONLY | O_APPEND); error != 0) return fail(error, check, "append", errno);
    m_mode = Mode::output;
    m_append = true;
    return 0;
}

int TextFile::flush_output()
{
    if (!write_all(m_fd, m_buffer)) {
        m_errno = errno;
        return RuntimeError::disk_write;
    }
    m_buffer.clear();
    return 0;
}

// An appended record is all there or not there: a short write is cut back to the old end.
int TextFile::flush_record()
{
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        m_errno = errno;
        return RuntimeError::disk_write;
    }
    const int error = flush_output();
    if (error != 0) {
        (void)!::ftruncate(m_fd, st.st_size);
        return error;
    }
    if (::fsync(m_fd) != 0) {
        m_errno = errno;
        return RuntimeError::disk_write;
    }
    return 0;
}

int TextFile::close(IoCheck check)
{
    if (m_mode == Mode::closed) return fail(RuntimeError::file_not_open, check, "close");
    int error = 0;
    m_errno = 0;
    if (m_mode == Mode::output) {
        error = m_append ? flush_record() : flush_output();
        if (error == 0 && (!m_temporary.empty() || m_sync) && ::fsync(m_fd) != 0) {
            m_errno = errno;
            error = RuntimeError::disk_write;
        }
    }
    if (::close(m_fd) != 0 && error == 0 && m_mode == Mode::output) {
        m_errno = errno;
        error = RuntimeError::disk_write;
    }
    m_fd = -1;
    if (error == 0 && !m_temporary.empty()) {
        if (rename_replacing(m_temporary, m_path) != 0) {
            m_errno = errno;
            error = RuntimeError::disk_write;
        } else {
            m_temporary.clear();
            sync_directory_of(m_path);
        }
    }
    const int host_errno = m_errno;
    discard();
    return error == 0 ? 0 : fail(error, check, "close", host_errno);
}

int TextFile::write(std::string_view text, IoCheck check)
{
    if (m_mode != Mode::output) return fail(RuntimeError::file_not_open_for_output, check, "write");
    m_buffer.append(text);
    // An appended record goes out in one write at close; a rewritten file is written as it grows.
    if (!m_append && m_buffer.size() >= 65536) {
        const int error = flush_output();
        if (error != 0) return fail(error, check, "write", m_errno);
    }
    return 0;
}

int TextFile::write_line(std::string_view text, IoCheck check)
{
    const int error = write(text, check);
    if (error != 0) return error;
    return write("\r\n", check);
}

int TextFile::fill(IoCheck check)
{
    if (m_position < m_buffer.size() || m_at_end) return 0;
    m_buffer.resize(read_chunk);
    const ssize_t n = read_waiting(m_fd, m_buffer.data(), read_chunk);
    if (n < 0) {
        m_buffer.clear();
        m_position = 0;
        return fail(RuntimeError::disk_read, check, "read", errno);
    }
    m_buffer.resize(static_cast<std::size_t>(n));
    m_position = 0;
    if (n == 0) m_at_end = true;
    return 0;
}

// The next character without taking it; -1 at the end of the file (Ctrl-Z or the real end).
int TextFile::peek(int& c, IoCheck check)
{
    if (m_mode != Mode::input) return fail(RuntimeError::file_not_open_for_input, check, "read");
    const int error = fill(check);
    if (error != 0) return error;
    if (m_position >= m_buffer.size() || m_buffer[m_position] == ctrl_z) {
        c = -1;
        return 0;
    }
    c = static_cast<unsigned char>(m_buffer[m_position]);
    return 0;
}

int TextFile::read_line_text(std::string& text, std::size_t keep, IoCheck check)
{
    text.clear();
    for (;;) {
        int c;
        const int error = peek(c, check);
        if (error != 0) return error;
        if (c < 0) return 0;
        ++m_position;
        if (c == '\n') return 0;
        if (c == '\r') {
            int next;
            const int e2 = peek(next, check);
            if (e2 != 0) return e2;
            if (next == '\n') ++m_position;
            return 0;
        }
        if (text.size() < keep) text.push_back(static_cast<char>(c));
    }
}

int TextFile::read_line_char(char& c, IoCheck check)
{
    int next;
    int error = peek(next, check);
    if (error != 0) return error;
    c = next < 0 ? ctrl_z : static_cast<char>(next);
    std::string rest;
    return read_line_text(rest, 0, check);
}

bool TextFile::eof(IoCheck check)
{
    int c;
    if (peek(c, check) != 0) return true;
    return c < 0;
}

ByteFile::~ByteFile()
{
    if (m_fd >= 0) ::close(m_fd);
}

void ByteFile::assign(std::string_view name)
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_taken_in = false;
    m_content.clear();
    m_name = name;
}

int ByteFile::fail(int error, IoCheck check, const char* operation, int host_errno)
{
    if (check == IoCheck::on) run_error(error, failure_text(operation, m_name, error, host_errno));
    return error;
}

int ByteFile::reset(IoCheck check, Accept accept)
{
    if (m_fd >= 0) ::close(m_fd);
    m_offset = 0;
    m_path = find_node_name(m_name, accept);
    const int error = open_and_take_in(m_path, m_name, m_fd, accept, m_refusal, m_content);
    m_taken_in = error == 0 && accept != Accept::anything;
    return error == 0 ? 0 : fail_to_open(error, check, m_name, m_refusal, errno);
}

int ByteFile::block_read_some(void* buffer, std::size_t count, std::size_t& got, IoCheck check)
{
    got = 0;
    if (m_fd < 0) return fail(RuntimeError::file_not_open, check, "read", 0);
    auto* out = static_cast<char*>(buffer);
    if (m_taken_in) {
        got = std::min(count, m_content.size() - m_offset);
        std::memcpy(out, m_content.data() + m_offset, got);
        m_offset += got;
        return 0;
    }
    while (got < count) {
        const ssize_t n = read_waiting(m_fd, out + got, count - got);
        if (n < 0) return fail(RuntimeError::disk_read, check, "read", errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

int ByteFile::block_read(void* buffer, std::size_t count, IoCheck check)
{
    std::size_t got = 0;
    const int error = block_read_some(buffer, count, got, check);
    if (error != 0) return error;
    return got < count ? fail(RuntimeError::disk_read, check, "read", 0) : 0;
}

int ByteFile::block_read(FarPtr target, std::size_t count, IoCheck check)
{
    const Parts p = parts();
    const int error = block_read(p.memory.at(target, count), count, check);
    if (error == 0) p.dos.note_loaded_image(target.linear(), m_name);
    return error;
}

long ByteFile::file_size()
{
    if (m_taken_in) return static_cast<long>(m_content.size());
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

int ByteFile::close(IoCheck check)
{
    if (m_fd < 0) return fail(RuntimeError::file_not_open, check, "close", 0);
    ::close(m_fd);
    m_fd = -1;
    m_taken_in = false;
    m_content.clear();
    return 0;
}

} // namespace pc
