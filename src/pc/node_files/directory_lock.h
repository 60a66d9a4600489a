#pragma once

namespace pc {

// An exclusive lock on the current directory for the object's lifetime: programs that share a
// directory (nodes of one board) write their files there one after another. It is a record lock
// (an open-file-description lock where the host has them) on the lock file "ecla.lck" there, so
// it holds on network file systems too; only this user, and the directory's group when the
// directory is shared by group, can open that file. The wait for it ends at a termination request
// through the exit chain; a lock not had within 30 seconds of the machine's clock, or one that
// cannot be taken at all, is run-time error 5 naming the directory.
class DirectoryLock {
public:
    static constexpr char file_name[] = "ecla.lck";
    static constexpr unsigned wait_limit_ms = 30000;
    static constexpr unsigned retry_ms = 20;

    // Whether the lock is waited for, or only tried once (held() then says whether it was had).
    enum class Wait { up_to_limit, not_at_all };

    explicit DirectoryLock(Wait wait = Wait::up_to_limit);
    ~DirectoryLock();
    // Finds out at once whether the lock could be taken (the lock file opened, created if need be,
    // and locked, or held by another program for now), and lets it go again; when it could not,
    // run-time error 5 as the lock itself would give.
    static void check_can_lock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace pc
