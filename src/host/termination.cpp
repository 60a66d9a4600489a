#include "host/termination.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace host {

namespace {

std::atomic<bool> g_requested{false};
std::atomic<int> g_signal{0};

// A pipe that is never read: once one byte is in it, it stays readable for every wait.
struct TerminationPipe {
    int fds[2]{-1, -1};
    TerminationPipe() { (void)!::pipe2(fds, O_NONBLOCK | O_CLOEXEC); }
};

TerminationPipe& termination_pipe()
{
    static TerminationPipe pipe;
    return pipe;
}

// Made before main runs, so that the signal handler never constructs it.
const int g_made = termination_pipe().fds[0];

} // namespace

void request_host_termination(int signal_number)
{
    if (g_requested.exchange(true)) return;
    g_signal.store(signal_number);
    const char one = 1;
    if (termination_pipe().fds[1] >= 0) (void)!::write(termination_pipe().fds[1], &one, 1);
}

bool host_termination_requested() { return g_requested.load(); }

int host_termination_signal() { return g_signal.load(); }

int host_termination_fd() { return termination_pipe().fds[0]; }

} // namespace host
