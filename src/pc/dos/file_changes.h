#pragma once

#include <string>
#include <string_view>

#include "pc/dos/intent_record.h"

namespace pc {

class DirectoryLock;

// Changes to files of the current directory made all or nothing, whatever ends the program in
// between. Before the first file changes, an intent record of every change ("ecla.jnl") is
// written and synced; after the last it is removed. An orderly end in between (a run-time error)
// removes it as well, leaving the files not yet reached as they were: only a crash leaves it, and
// the next program completes those changes before it changes anything of its own. An entry is
// appended with O_APPEND, placed at the end the file system has (not the size a network file
// system's client last saw); a completed append is made at most once, the entry recognised by its
// bytes after the file's recorded size, and only a torn copy of it is ever cut off.
class FileChanges {
public:
    static constexpr char record_name[] = "ecla.jnl";

    // The file replaced by `text` (atomically, checked: a failure is a run-time error).
    void rewrite(std::string name, std::string text);
    // `entry` appended to a file that must already exist, unchecked; an append is made only when
    // the one before it went in.
    void append(std::string name, std::string entry);
    // Completes what an interrupted program left, then makes these changes in order.
    void make(const DirectoryLock& lock);

private:
    IntentRecord m_record;
};

// What the bytes after a file's recorded size hold of the entry an interrupted save appended: none
// (nothing there), a beginning of it alone (torn), the whole entry among them, or only other bytes.
enum class AppendFound { nothing, torn, whole, other_bytes };
AppendFound find_own_entry(std::string_view after_recorded_end, std::string_view entry);

// True when an interrupted program left an intent record in the current directory.
bool interrupted_changes_left();
// Makes the changes of the intent record an interrupted program left (one of this user's, root's
// or, in a directory shared by group, the group's); a record cut short is discarded, as its
// changes had not begun. Nothing when there is none.
void complete_interrupted_changes(const DirectoryLock& lock);

} // namespace pc
