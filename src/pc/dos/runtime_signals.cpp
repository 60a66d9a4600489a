#include "pc/dos/runtime_signals.h"

#include <csignal>
#include <unistd.h>

#include <array>

#include "pc/machine/machine.h"

namespace pc {

namespace {

// The signals the run-time takes over at start: Ctrl-C, Ctrl-Break and the processor faults.
constexpr std::array<int, 6> taken_signals{SIGINT, SIGQUIT, SIGSEGV, SIGFPE, SIGBUS, SIGILL};
std::array<struct sigaction, taken_signals.size()> found_at_start{};

extern "C" void fault_handler(int signal_number)
{
    static const char message[] = "\r\necla: Runtime error 216: general protection fault.\r\n";
    (void)!::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(signal_number == SIGFPE ? 200 : 216);
}

struct sigaction runtime_action(int signal_number)
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (signal_number == SIGINT || signal_number == SIGQUIT) action.sa_handler = SIG_IGN; // the door keeps running
    else {
        action.sa_handler = fault_handler;
        action.sa_flags = static_cast<int>(SA_RESETHAND);
    }
    return action;
}

} // namespace

void take_over_signals(ProgramState& program)
{
    for (std::size_t i = 0; i < taken_signals.size(); ++i) {
        const struct sigaction action = runtime_action(taken_signals[i]);
        sigaction(taken_signals[i], &action, &found_at_start[i]);
    }
    program.handlers_taken = true;
}

void give_back_signals(ProgramState& program)
{
    if (!program.handlers_taken) return;
    for (std::size_t i = 0; i < taken_signals.size(); ++i) sigaction(taken_signals[i], &found_at_start[i], nullptr);
    program.handlers_taken = false;
}

} // namespace pc
