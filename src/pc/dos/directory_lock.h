#pragma once

namespace pc {

// An exclusive lock on the current directory for the object's lifetime: programs that share a
// directory (nodes of one board) write their files there one after another. A directory that
// cannot be locked is used unlocked.
class DirectoryLock {
public:
    DirectoryLock();
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int m_fd = -1;
};

} // namespace pc
