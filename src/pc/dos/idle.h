#pragma once

namespace pc {

// What a polite DOS program calls on an idle pass of a polling loop: returns at once when a key
// or a caller byte is waiting, otherwise sleeps until input comes or the clock's next second.
// `due_seconds`: while nobody can see the screen, the sleep may last until the start of the
// clock's `due_seconds`-th next second (1: the next), when the program has something due.
void release_time_slice(int due_seconds = 1);
// The longest such sleep, in seconds.
inline constexpr int unwatched_wake_limit_s = 60;

} // namespace pc
