#pragma once

namespace host {

// The request to end the door (SIGTERM, SIGHUP): the one record of it. The host's own waits
// (waiting for a caller, waiting for a line to take output) look here, and so does the machine,
// through the termination_requested its connections give it.
// Async-signal-safe: a signal handler may ask, with the signal's number.
void request_host_termination(int signal_number = 0);
bool host_termination_requested();
// The signal that asked first, or 0 (asked without one, or not asked).
int host_termination_signal();
// Readable from the moment the request is made; poll it beside what a wait waits for.
int host_termination_fd();

} // namespace host
