#include "pc/node_files/file_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "pc/dos/path.h"
#include "pc/dos/runtime.h"
#include "pc/dos/text_file.h"
#include "pc/machine/machine.h"
#include "pc/node_files/directory_lock.h"
#include "pc/node_files/own_links.h"
#include "pc/node_files/shared_files.h"
#include "pc/node_files/temporary_file.h"
#include "pc/program_name.h"

namespace pc {

namespace {

// What the record of file changes uses: DOS's state for the program (its current directory, where
// the record is kept, and its standard error).
DosState& dos() { return machine().dos(); }

std::filesystem::path directory() { return dos().program().current_directory; }
std::filesystem::path record_path() { return directory() / FileChanges::record_name; }

[[noreturn]] void record_error(int error, const char* operation, int host_errno)
{
    run_error(error, std::string(operation) + " " + FileChanges::record_name + ": " + std::strerror(host_errno));
}

void note(const std::string& line) { dos().write_standard_error(program_line(dos().program().program_name, line)); }

void remove_record(const std::filesystem::path& path)
{
    (void)::unlink(path.c_str());
    sync_directory_of(path);
}

// True when a rename onto the record's name failed because something else holds the name: a file,
// link, FIFO or directory that another user put there first, which this user may not replace.
bool record_name_taken(int host_errno)
{
    return host_errno == EPERM || host_errno == EACCES || host_errno == EISDIR || host_errno == ENOTEMPTY ||
           host_errno == EEXIST || host_errno == EBUSY || host_errno == ENOTDIR;
}

// The record's name is another user's (a sticky directory): it costs the record, never the save.
bool go_on_without_record(int host_errno)
{
    note(std::string(FileChanges::record_name) + " is taken (" + std::strerror(host_errno) +
         "): the save goes on without its record");
    return false;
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
    const bool renamed = written && closed && rename_replacing(temporary, target) == 0;
    if (!renamed) {
        const int host_errno = !written ? write_errno : errno;
        (void)::unlink(temporary.c_str());
        if (written && closed && record_name_taken(host_errno)) return go_on_without_record(host_errno);
        record_error(RuntimeError::disk_write, "write", host_errno);
    }
    sync_directory_of(target);
    return true;
}

// The record on disk for changes being made: removed when they are done, and by an orderly end (a
// run-time error) before the first of them. Once they have begun, a failure (a full disk) keeps it,
// so the next program completes the changes when it can.
struct RecordOnDisk {
    std::filesystem::path path;
    bool changing = false;
    ~RecordOnDisk()
    {
        if (path.empty()) return;
        if (changing) kept();
        else remove_record(path);
    }
    void done() { remove_record(std::exchange(path, {})); }
    void kept()
    {
        if (path.empty()) return;
        path.clear();
        note("the save stays recorded in " + std::string(FileChanges::record_name) + ": the next door completes it");
    }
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
    dos().write_standard_error(
        program_line(dos().program().program_name, "append " + name + ": " + refused_link_text(walk)));
}

// The file's size as the file system has it: on a network file system, asked of the server
// rather than taken from this client's cache, where another machine's appends may not show yet.
// `cached` where the host cannot ask.
std::int64_t server_size(int fd, off_t cached)
{
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx) == 0 && (sx.stx_mask & STATX_SIZE))
        return static_cast<std::int64_t>(sx.stx_size);
    return cached;
}
std::int64_t server_size(const std::filesystem::path& path, off_t cached)
{
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx) == 0 &&
        (sx.stx_mask & STATX_SIZE))
        return static_cast<std::int64_t>(sx.stx_size);
    return cached;
}

// The size of the file an append is made to, or -1 when it cannot take one (not there, not a file).
std::int64_t size_for_append(const std::string& name)
{
    const LinkWalk walk = follow_own_links(resolve_dos_name(directory(), name));
    struct stat st {};
    if (!walk.refused.empty() || ::lstat(walk.target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return server_size(walk.target, st.st_size);
}

// Opens the file an append is made to through this user's links: for reading too when `read` asks
// and the file allows it. -1 when it cannot be opened (a refused link is named on standard error).
int open_for_append(const std::string& name, bool read)
{
    const std::filesystem::path path = resolve_dos_name(directory(), name);
    LinkWalk walk;
    int fd = read ? open_through_own_links(path, O_RDWR | O_APPEND | O_NONBLOCK, 0, walk) : -1;
    if (fd < 0 && (!read || (errno == EACCES && walk.refused.empty())))
        fd = open_through_own_links(path, O_WRONLY | O_APPEND | O_NONBLOCK, 0, walk);
    if (fd < 0 && !walk.refused.empty()) note_refused_link(name, walk);
    // What was checked before the save is checked again on what was opened: a file put in its
    // place since (another user's, a FIFO) takes no entry.
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                    (walk.target == path && !node_file_trusted(path.parent_path(), st)))) {
        note("append " + name + ": " + path.string() + " is no longer the file checked, not used");
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// Writes `entry` at the end of the file as the file system has it (the file is open with
// O_APPEND: on a network file system the server places it, whatever size this client last saw),
// synced. A short write is cut back: under the lock nothing else grows the file, so what this
// write added is the last `written` bytes of it.
bool append_at_end(OpenFd& file, std::string_view entry)
{
    std::size_t written = 0;
    while (written < entry.size()) {
        const ssize_t n = ::write(file.fd, entry.data() + written, entry.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            struct stat st {};
            if (written > 0 && ::fstat(file.fd, &st) == 0) {
                const std::int64_t end = server_size(file.fd, st.st_size);
                if (end >= static_cast<std::int64_t>(written))
                    (void)!::ftruncate(file.fd, static_cast<off_t>(end - static_cast<std::int64_t>(written)));
            }
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return ::fsync(file.fd) == 0 && ::close(std::exchange(file.fd, -1)) == 0;
}

// An append of this program's own save: the entry goes at the file's end.
bool append_entry(const IntentRecord::Append& change)
{
    // Opened first: a refused link is named even when the file was not there to take the entry.
    OpenFd file{open_for_append(change.name, false)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || change.size_before < 0) return false;
    return append_at_end(file, change.entry);
}

} // namespace

AppendFound find_own_entry(std::string_view after_recorded_end, std::string_view entry)
{
    if (after_recorded_end.find(entry) != std::string_view::npos) return AppendFound::whole;
    if (entry.substr(0, after_recorded_end.size()) == after_recorded_end)
        return after_recorded_end.empty() ? AppendFound::nothing : AppendFound::torn;
    return AppendFound::other_bytes;
}

namespace {

// Completes an append of an interrupted save. The bytes after the file's recorded size say how far
// it went, by their content: the entry among them is done; a beginning of it alone there (torn)
// is cut off and the entry appended again; anything else is another program's and stays, the
// entry appended after it.
bool complete_append(const IntentRecord::Append& change)
{
    // Opened first: a refused link is named even when the file was not there to take the entry.
    OpenFd file{open_for_append(change.name, true)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || change.size_before < 0) return false;
    const std::int64_t end = server_size(file.fd, st.st_size);
    const std::int64_t after = end - change.size_before;
    if (after > 0 && static_cast<std::uint64_t>(after) <= change.entry.size() + intent_record_limit) {
        std::string tail(static_cast<std::size_t>(after), '\0');
        std::size_t got = 0;
        while (got < tail.size()) {
            const ssize_t n = ::pread(file.fd, tail.data() + got, tail.size() - got,
                                      static_cast<off_t>(change.size_before + static_cast<std::int64_t>(got)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // Unread bytes are not known to be the entry's: they stay.
        const AppendFound found = got == tail.size() ? find_own_entry(tail, change.entry) : AppendFound::other_bytes;
        if (found == AppendFound::whole) return true;
        if (found == AppendFound::torn && ::ftruncate(file.fd, change.size_before) != 0) return false;
    }
    return append_at_end(file, change.entry);
}

// Makes the record's changes: this program's own (`completing` false), or an interrupted one's;
// false when an append that was to be made failed (nothing follows it).
bool make_changes(const IntentRecord& record, bool completing)
{
    for (const auto& change : record.rewrites) rewrite_file(change);
    for (const auto& change : record.appends) {
        if (change.size_before < 0) break; // the file was not there to take it: nothing follows it
        if (!(completing ? complete_append(change) : append_entry(change))) return false;
    }
    return true;
}

const char* kind_of(const struct stat& st)
{
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    if (S_ISFIFO(st.st_mode)) return "is a FIFO";
    if (S_ISSOCK(st.st_mode)) return "is a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device";
    return "is not a file";
}

// Why a file there will not take a change made to it (empty when it will): it is no regular file,
// it is read-only (even to root, as DOS's attribute is), or this user may not write it.
std::string unwritable(const std::filesystem::path& path, const struct stat& st)
{
    if (!S_ISREG(st.st_mode)) return kind_of(st);
    if ((st.st_mode & 0222) == 0) return std::strerror(EACCES);
    if (::access(path.c_str(), W_OK) != 0) return std::strerror(errno);
    return {};
}

// Why the directory `dir` takes no replacement of another user's file `st` (empty when it does): the
// rename needs the directory writable, and in a sticky one the file or the directory this user's.
std::string unreplaceable(const std::filesystem::path& dir, const struct stat& st)
{
    struct stat d {};
    if (::stat(dir.c_str(), &d) != 0 || ::access(dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    const uid_t me = ::geteuid();
    if ((d.st_mode & S_ISVTX) != 0 && me != 0 && st.st_uid != me && d.st_uid != me)
        return "is a file of " + owner_text(st) + " in a sticky directory";
    return {};
}

// Why the rewrite of `name` cannot be made, or empty.
std::string rewrite_refusal(const std::string& name)
{
    const std::filesystem::path path = resolve_dos_name(directory(), name);
    const LinkWalk walk = follow_own_links(path);
    if (!walk.refused.empty()) return refused_link_text(walk);
    const std::filesystem::path dir = walk.target.parent_path();
    struct stat st {};
    if (::lstat(walk.target.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::strerror(errno);
        return ::access(dir.c_str(), W_OK | X_OK) == 0 ? "" : std::strerror(errno);
    }
    // Another user's file is replaced by one of this user's, never written.
    if (walk.target == path && !S_ISDIR(st.st_mode) && !node_file_trusted(dir, st)) return unreplaceable(dir, st);
    return unwritable(walk.target, st);
}

// Why the append `change` cannot be made, or empty. A file that is not there, or is another user's
// (a link or a file of theirs), takes no entry: its size becomes -1 and the appends stop there.
std::string append_refusal(IntentRecord::Append& change)
{
    const DosName found = find_dos_name(directory(), change.name);
    for (const std::string& line : found.skipped) note("append " + change.name + ": " + line);
    const LinkWalk walk = follow_own_links(found.path);
    if (!walk.refused.empty()) {
        note_refused_link(change.name, walk);
        change.size_before = -1;
        return {};
    }
    struct stat st {};
    if (::lstat(walk.target.c_str(), &st) != 0) {
        change.size_before = -1;
        return errno == ENOENT ? "" : std::strerror(errno);
    }
    if (walk.target == found.path && !node_file_trusted(walk.target.parent_path(), st)) {
        note("append " + change.name + ": " + walk.target.string() + " is " +
             (S_ISREG(st.st_mode) ? "a file" : "a name") + " of " + owner_text(st) + ", not used");
        change.size_before = -1;
        return {};
    }
    return unwritable(walk.target, st);
}

// Checks, before the first change, that every file will take its change; gives the first refusal
// ("rewrite comment.bbs: Permission denied"), or empty. Files that take no entry get size -1. A
// left record's append of size -1 (its file was not there) is not checked again.
std::string refused_change(IntentRecord& record, bool left)
{
    for (const auto& change : record.rewrites)
        if (const std::string why = rewrite_refusal(change.name); !why.empty())
            return "rewrite " + change.name + ": " + why;
    for (auto& change : record.appends) {
        if (left && change.size_before < 0) continue;
        if (const std::string why = append_refusal(change); !why.empty()) return "append " + change.name + ": " + why;
    }
    return {};
}

// A record left in the directory is trusted when it is a regular file of one name (not a hard link
// of some file of this user's that others may write) whose owner the programs sharing the directory
// are (shared_file_trusted).
bool record_trusted(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && shared_file_trusted(directory(), st);
}

// True when the record names only the files a save writes; else it is no record of this program's
// (it would rewrite the configuration, or the lock file), and a line says so.
bool names_only_message_files(const IntentRecord& record)
{
    std::vector<std::string_view> names;
    for (const auto& change : record.rewrites) names.push_back(change.name);
    for (const auto& change : record.appends) names.push_back(change.name);
    for (const std::string_view name : names)
        if (!FileChanges::may_name(name)) {
            note(std::string(FileChanges::record_name) + " names \"" + std::string(name) +
                 "\", which no save writes: ignored");
            return false;
        }
    return true;
}

// Opens the record at `path` and reads it whole (as far as the limit): false when there is none
// or it is no file. A record another machine's program replaced since this client last looked
// can be a stale handle on a network file system (ESTALE): a fresh open reaches the new one.
bool read_left_record(const std::filesystem::path& path, struct stat& st, std::string& bytes)
{
    for (int attempt = 0;; ++attempt) {
        errno = 0;
        OpenFd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        bool read = file.fd >= 0 && ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode);
        bytes.clear();
        if (read && static_cast<std::uint64_t>(st.st_size) <= intent_record_limit) {
            bytes.resize(static_cast<std::size_t>(st.st_size));
            std::size_t got = 0;
            while (got < bytes.size()) {
                const ssize_t n = ::pread(file.fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) read = false;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            bytes.resize(got);
        }
        if (read || errno != ESTALE || attempt > 0) return file.fd >= 0 && S_ISREG(st.st_mode);
    }
}

// The intent record an interrupted program left, when it is one this program may complete; a
// record cut short is removed on the way.
std::optional<IntentRecord> left_record()
{
    const std::filesystem::path path = record_path();
    struct stat st {};
    std::string bytes;
    if (!read_left_record(path, st, bytes) || !record_trusted(st)) return std::nullopt;
    std::optional<IntentRecord> record = decode_intent_layout(bytes);
    if (!record) remove_record(path);
    else if (!names_only_message_files(*record)) return std::nullopt;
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

bool FileChanges::may_name(std::string_view name)
{
    return std::find(message_files.begin(), message_files.end(), name) != message_files.end();
}

void FileChanges::make(const DirectoryLock& lock)
{
    complete_interrupted_changes(lock);
    for (auto& change : m_record.appends) change.size_before = size_for_append(change.name);
    // All or nothing: a file that will not take its change stops the save before anything changed.
    if (const std::string why = refused_change(m_record, false); !why.empty())
        run_error(RuntimeError::access_denied, why);
    RecordOnDisk on_disk;
    if (write_record(m_record)) on_disk.path = record_path();
    on_disk.changing = true;
    if (make_changes(m_record, false)) on_disk.done();
    else on_disk.kept();
}

bool interrupted_changes_left()
{
    struct stat st {};
    return ::lstat(record_path().c_str(), &st) == 0;
}

void complete_interrupted_changes(const DirectoryLock&)
{
    std::optional<IntentRecord> record = left_record();
    if (!record) return;
    // A file that will not take its change leaves the record for a later program, once it will.
    if (const std::string why = refused_change(*record, true); !why.empty()) {
        note(std::string(FileChanges::record_name) + " not completed: " + why);
        return;
    }
    RecordOnDisk on_disk{record_path(), true};
    if (make_changes(*record, true)) on_disk.done();
    else on_disk.kept();
}

} // namespace pc
