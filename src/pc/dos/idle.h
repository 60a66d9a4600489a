#pragma once

namespace pc {

// What a polite DOS program calls on an idle pass of a polling loop: returns at once when a key
// or a caller byte is waiting, otherwise sleeps in the machine's event wait until a key, a caller
// byte, a device interrupt, a termination request or the next thing due.
void release_time_slice();

} // namespace pc
