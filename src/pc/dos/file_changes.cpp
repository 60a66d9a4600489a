#include "pc/dos/file_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "pc/dos/directory_lock.h"
#include "pc/dos/own_links.h"
#include "pc/dos/path.h"
#include "pc/dos/runtime.h"
#include "pc/dos/shared_files.h"
#include "pc/dos/temporary_file.h"
#include "pc/dos/text_file.h"
#include "pc/machine/machine.h"

namespace pc {

namespace {

std::filesystem::path directory() { return machine().dos().program().current_directory; }
std::filesystem::path record_path() { return directory() / FileChanges::record_name; }

[[noreturn]] void record_error(int error, const char* operation, int host_errno)
{
    run_error(error, std::string(operation) + " " + FileChanges::record_name + ": " + std::strerror(host_errno));
}

void remove_record(const std::filesystem::path& path)
{
    (void)::unlink(path.c_str());
    sync_directory_of(path);
}

// Writes `record` under its name, synced with its directory; false when the directory takes no
// new file (the changes are then made without one, as the files themselves are rewritten in place).
bool write_record(const IntentRecord& record)
{
    const std::filesystem::path target = record_path();
    remove_stale_temporaries(target);
    const mode_t mode = shared_file_mode(directory());
    std::filesystem::path temporary;
    OpenFd file{create_temporary(target, mode, temporary)};
    if (file.fd < 0) {
        if (errno == EACCES || errno == EPERM) return false;
        record_error(dos_error_of(errno), "rewrite", errno);
    }
    (void)::fchmod(file.fd, mode);
    struct stat dir {};
    if (mode == 0660 && ::stat(directory().c_str(), &dir) == 0)
        (void)!::fchown(file.fd, static_cast<uid_t>(-1), dir.st_gid);
    const std::string bytes = encode_intent_record(record);
    const bool written = write_all(file.fd, bytes) && ::fsync(file.fd) == 0;
    const int write_errno = errno;
    const bool closed = ::close(std::exchange(file.fd, -1)) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
        const int host_errno = !written ? write_errno : errno;
        (void)::unlink(temporary.c_str());
        record_error(RuntimeError::disk_write, "write", host_errno);
    }
    sync_directory_of(target);
    return true;
}

// The record on disk for changes being made: removed when they are done, and by an orderly end in
// the middle (a run-time error), which nothing completes.
struct RecordOnDisk {
    std::filesystem::path path;
    ~RecordOnDisk()
    {
        if (!path.empty()) remove_record(path);
    }
    void done() { remove_record(std::exchange(path, {})); }
};

void rewrite_file(const IntentRecord::Rewrite& change)
{
    TextFile f;
    f.assign(change.name);
    f.rewrite(IoCheck::on, Replace::atomically);
    f.write(change.text);
    f.close();
}

void note_refused_link(const std::string& name, const LinkWalk& walk)
{
    Machine& m = machine();
    m.write_standard_error(m.dos().program().program_name + ": append " + name + ": " + refused_link_text(walk));
}

// The size of the file an append is made to, or -1 when it cannot take one (not there, not a file).
std::int64_t size_for_append(const std::string& name)
{
    const LinkWalk walk = follow_own_links(resolve_dos_name(directory(), name));
    struct stat st {};
    if (!walk.refused.empty() || ::lstat(walk.target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

// Appends the entry once: when the file's end after its recorded size already is the entry, it
// went in before; anything else there (a torn entry) is cut off first. A short write is cut back.
bool append_once(const IntentRecord::Append& change)
{
    const std::filesystem::path path = resolve_dos_name(directory(), change.name);
    LinkWalk walk;
    OpenFd file{open_through_own_links(path, O_RDWR | O_NONBLOCK, 0, walk)};
    if (file.fd < 0 && errno == EACCES && walk.refused.empty())
        file.fd = open_through_own_links(path, O_WRONLY | O_NONBLOCK, 0, walk);
    if (file.fd < 0) {
        if (!walk.refused.empty()) note_refused_link(change.name, walk);
        return false;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || change.size_before < 0) return false;
    off_t end = st.st_size;
    if (end > change.size_before) {
        if (static_cast<std::uint64_t>(end - change.size_before) == change.entry.size()) {
            std::string tail(change.entry.size(), '\0');
            if (::pread(file.fd, tail.data(), tail.size(), change.size_before) == static_cast<ssize_t>(tail.size()) &&
                tail == change.entry)
                return true;
        }
        if (::ftruncate(file.fd, change.size_before) != 0) return false;
        end = change.size_before;
    }
    if (::lseek(file.fd, end, SEEK_SET) != end) return false;
    if (!write_all(file.fd, change.entry)) {
        (void)!::ftruncate(file.fd, end);
        return false;
    }
    return ::fsync(file.fd) == 0 && ::close(std::exchange(file.fd, -1)) == 0;
}

void make_changes(const IntentRecord& record)
{
    for (const auto& change : record.rewrites) rewrite_file(change);
    for (const auto& change : record.appends)
        if (!append_once(change)) break;
}

// The intent record an interrupted program left, when it is one this program may complete; a
// record cut short is removed on the way.
std::optional<IntentRecord> left_record()
{
    const std::filesystem::path path = record_path();
    OpenFd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || !shared_file_trusted(directory(), st))
        return std::nullopt;
    std::string bytes;
    if (static_cast<std::uint64_t>(st.st_size) <= intent_record_limit) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::pread(file.fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
    }
    std::optional<IntentRecord> record = decode_intent_record(bytes);
    if (!record) remove_record(path);
    return record;
}

} // namespace

void FileChanges::rewrite(std::string name, std::string text)
{
    m_record.rewrites.push_back({std::move(name), std::move(text)});
}

void FileChanges::append(std::string name, std::string entry)
{
    m_record.appends.push_back({std::move(name), -1, std::move(entry)});
}

void FileChanges::make(const DirectoryLock& lock)
{
    complete_interrupted_changes(lock);
    for (auto& change : m_record.appends) change.size_before = size_for_append(change.name);
    RecordOnDisk on_disk;
    if (write_record(m_record)) on_disk.path = record_path();
    make_changes(m_record);
    if (!on_disk.path.empty()) on_disk.done();
}

bool interrupted_changes_left()
{
    struct stat st {};
    return ::lstat(record_path().c_str(), &st) == 0;
}

void complete_interrupted_changes(const DirectoryLock&)
{
    const std::optional<IntentRecord> record = left_record();
    if (!record) return;
    RecordOnDisk on_disk{record_path()};
    make_changes(*record);
    on_disk.done();
}

} // namespace pc
