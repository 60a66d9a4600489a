#pragma once

namespace pc {

// What a polite DOS program calls on an idle pass of a polling loop: returns at once when a key
// or a caller byte is waiting, otherwise gives the host up to about a millisecond.
void release_time_slice();

} // namespace pc
