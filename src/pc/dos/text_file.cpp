#include "pc/dos/text_file.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "pc/dos/path.h"
#include "pc/dos/runtime.h"
#include "pc/machine/machine.h"

namespace pc {

namespace {

constexpr char ctrl_z = 0x1A;
constexpr std::size_t read_chunk = 4096;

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

// Opens for reading; a directory is not a file. The open never waits (a FIFO without a writer),
// and reads wait for data only on a device or FIFO.
int open_for_reading(const std::filesystem::path& path, int& fd)
{
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return dos_error_of(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        fd = -1;
        return RuntimeError::access_denied;
    }
    if (S_ISREG(st.st_mode)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return 0;
}

// One read that waits for data while the program may still be asked to end.
ssize_t read_waiting(int fd, void* buffer, std::size_t size)
{
    for (;;) {
        // A file without end (a link to /dev/zero, a FIFO that never closes) cannot hold the program.
        machine().check_termination();
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        if (errno == EINTR) continue;
        // Nothing there yet from the FIFO's writer: wait for it, or for the request to end.
        machine().wait_for_descriptor(fd, POLLIN);
    }
}

bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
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
    m_buffer.clear();
    m_position = 0;
}

void TextFile::assign(std::string_view name)
{
    discard();
    m_name = name;
}

int TextFile::fail(int error, IoCheck check)
{
    if (check == IoCheck::on) run_error(error);
    return error;
}

int TextFile::reset(IoCheck check)
{
    discard();
    m_path = resolve_dos_name(machine().program().current_directory, m_name);
    const int error = open_for_reading(m_path, m_fd);
    if (error != 0) return fail(error, check);
    m_mode = Mode::input;
    m_at_end = false;
    return 0;
}

int TextFile::rewrite(IoCheck check, Replace replace)
{
    discard();
    m_path = resolve_dos_name(machine().program().current_directory, m_name);
    m_append = false;
    if (replace == Replace::atomically) {
        std::random_device rd;
        for (int attempt = 0; attempt < 16 && m_fd < 0; ++attempt) {
            m_temporary = m_path;
            m_temporary += ".tmp" + std::to_string(rd() % 1000000);
            m_fd = ::open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (m_fd < 0 && errno != EEXIST) break;
        }
        if (m_fd < 0) {
            const int error = dos_error_of(errno);
            m_temporary.clear();
            return fail(error, check);
        }
    } else {
        m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_fd < 0) return fail(dos_error_of(errno), check);
    }
    m_mode = Mode::output;
    return 0;
}

int TextFile::append(IoCheck check)
{
    discard();
    m_path = resolve_dos_name(machine().program().current_directory, m_name);
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (m_fd < 0) return fail(dos_error_of(errno), check);
    m_mode = Mode::output;
    m_append = true;
    return 0;
}

int TextFile::flush_output()
{
    if (!write_all(m_fd, m_buffer.data(), m_buffer.size())) return RuntimeError::disk_write;
    m_buffer.clear();
    return 0;
}

int TextFile::close(IoCheck check)
{
    if (m_mode == Mode::closed) return fail(RuntimeError::file_not_open, check);
    int error = 0;
    if (m_mode == Mode::output) {
        error = flush_output();
        if (error == 0 && !m_temporary.empty() && ::fsync(m_fd) != 0) error = RuntimeError::disk_write;
    }
    if (::close(m_fd) != 0 && error == 0 && m_mode == Mode::output) error = RuntimeError::disk_write;
    m_fd = -1;
    if (error == 0 && !m_temporary.empty()) {
        if (::rename(m_temporary.c_str(), m_path.c_str()) != 0) error = RuntimeError::disk_write;
        else m_temporary.clear();
    }
    discard();
    return error == 0 ? 0 : fail(error, check);
}

int TextFile::write(std::string_view text, IoCheck check)
{
    if (m_mode != Mode::output) return fail(RuntimeError::file_not_open_for_output, check);
    m_buffer.append(text);
    // An appended record goes out in one write at close; a rewritten file is written as it grows.
    if (!m_append && m_buffer.size() >= 65536) {
        const int error = flush_output();
        if (error != 0) return fail(error, check);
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
        return fail(RuntimeError::disk_read, check);
    }
    m_buffer.resize(static_cast<std::size_t>(n));
    m_position = 0;
    if (n == 0) m_at_end = true;
    return 0;
}

// The next character without taking it; -1 at the end of the file (Ctrl-Z or the real end).
int TextFile::peek(int& c, IoCheck check)
{
    if (m_mode != Mode::input) return fail(RuntimeError::file_not_open_for_input, check);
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
    m_name = name;
}

int ByteFile::reset(IoCheck check)
{
    if (m_fd >= 0) ::close(m_fd);
    const int error = open_for_reading(resolve_dos_name(machine().program().current_directory, m_name), m_fd);
    if (error != 0 && check == IoCheck::on) run_error(error);
    return error;
}

int ByteFile::block_read_some(void* buffer, std::size_t count, std::size_t& got, IoCheck check)
{
    got = 0;
    if (m_fd < 0) {
        if (check == IoCheck::on) run_error(RuntimeError::file_not_open);
        return RuntimeError::file_not_open;
    }
    auto* out = static_cast<char*>(buffer);
    while (got < count) {
        const ssize_t n = read_waiting(m_fd, out + got, count - got);
        if (n < 0) {
            if (check == IoCheck::on) run_error(RuntimeError::disk_read);
            return RuntimeError::disk_read;
        }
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
    if (got < count) {
        if (check == IoCheck::on) run_error(RuntimeError::disk_read);
        return RuntimeError::disk_read;
    }
    return 0;
}

int ByteFile::block_read(FarPtr target, std::size_t count, IoCheck check)
{
    return block_read(machine().memory().at(target, count), count, check);
}

long ByteFile::file_size()
{
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

int ByteFile::close(IoCheck check)
{
    if (m_fd < 0) {
        if (check == IoCheck::on) run_error(RuntimeError::file_not_open);
        return RuntimeError::file_not_open;
    }
    ::close(m_fd);
    m_fd = -1;
    return 0;
}

} // namespace pc
