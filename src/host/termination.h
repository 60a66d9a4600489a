#pragma once

namespace host {

// The request to end the door (SIGTERM, SIGHUP) as the host's own waits see it: waiting for a
// caller, waiting for a line to take output.
// Async-signal-safe: a signal handler may ask.
void request_host_termination();
bool host_termination_requested();
// Readable from the moment the request is made; poll it beside what a wait waits for.
int host_termination_fd();

} // namespace host
