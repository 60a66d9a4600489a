#pragma once

#include <array>
#include <string>
#include <string_view>

#include "pc/node_files/intent_record.h"

namespace pc {

class DirectoryLock;

// Changes to files of the current directory made all or nothing, whatever ends the program in
// between. Before the first file changes, every file is checked to take its change (a refusal is
// run-time error 5 with nothing changed); then an intent record of every change ("ecla.jnl") is
// written and synced; after the last it is removed. A failure once the changes have begun (a full
// disk) keeps it, as a crash does, and the next program completes those changes before it changes
// anything of its own. Where another user holds the record's name (a sticky directory), the
// changes are made without a record, and a line on standard error says so. An entry is appended
// with O_APPEND, placed at the end the file system has (not the size a network file system's
// client last saw); a completed append is made at most once, the entry recognised by its bytes
// after the file's recorded size, and only a torn copy of it is ever cut off.
class FileChanges {
public:
    static constexpr char record_name[] = "ecla.jnl";
    // The files a record may name: the message files a save writes. A record naming anything else
    // (the configuration, the lock file, a path) is not a save's and is never applied.
    static constexpr std::array<std::string_view, 4> message_files{"commentg.bbs", "comment.bbs", "bltg.bbs",
                                                                   "blt.bbs"};
    static bool may_name(std::string_view name);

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
