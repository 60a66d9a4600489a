#include "pc/dos/runtime_signals.h"

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "pc/machine/machine.h"
#include "pc/program_name.h"

namespace pc {

namespace {

// The signals the run-time takes over at start: Ctrl-C, Ctrl-Break and the processor faults.
constexpr std::array<int, 6> taken_signals{SIGINT, SIGQUIT, SIGSEGV, SIGFPE, SIGBUS, SIGILL};
std::array<struct sigaction, taken_signals.size()> found_at_start{};

// What a processor fault ends the program with, made before any fault comes, as a handler may
// write it only as it is.
constexpr auto fault_message = [] {
    constexpr std::string_view before = "\r\n";
    constexpr std::string_view after = "Runtime error 216: general protection fault.\r\n";
    std::array<char, before.size() + program_name.size() + program_line_separator.size() + after.size()> message{};
    auto end = std::copy(before.begin(), before.end(), message.begin());
    end = std::copy(program_name.begin(), program_name.end(), end);
    end = std::copy(program_line_separator.begin(), program_line_separator.end(), end);
    std::copy(after.begin(), after.end(), end);
    return message;
}();

extern "C" void fault_handler(int signal_number)
{
    (void)!::write(STDERR_FILENO, fault_message.data(), fault_message.size());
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
