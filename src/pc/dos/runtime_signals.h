#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace pc {

struct ProgramState;

// The run-time's own handlers for the signals it takes over while a program runs: Ctrl-C and
// Ctrl-Break (SIGINT, SIGQUIT) are ignored, a processor fault reports run-time error 216 (200
// for SIGFPE) on standard error and ends the process. give_back_signals puts back the handlers
// found when they were taken; it does nothing while they are not taken.
void take_over_signals(ProgramState& program);
void give_back_signals(ProgramState& program);

// A processor fault ends the process in its handler, where nothing may be built or decided: what
// it leaves is prepared ahead, by the rule of the other lines for standard error (the call log
// always gets the line; standard error only when it is not the caller's).
// `to_standard_error`: the fault's line may be written to standard error. Until told, it is not.
void set_fault_standard_error(bool to_standard_error);
// The call log, open for appending, for a fault's line (-1: none). The descriptor is the handler's
// from then on, and closed when replaced.
void set_fault_log(int log_fd);
// What a processor fault ends the program with: a division by zero (SIGFPE) is run-time error
// 200, every other fault run-time error 216. The exit code, standard error's line and the call
// log's line all say the same error.
struct FaultError {
    int code;
    std::string_view text;
};
inline constexpr FaultError division_error{200, "Runtime error 200: division by zero."};
inline constexpr FaultError protection_error{216, "Runtime error 216: general protection fault."};
inline constexpr std::array<FaultError, 2> fault_errors{division_error, protection_error};

// The run's line for a fault of each kind, in the order of `fault_errors`: `head` + " duration=N.Ns"
// + `tail`, the duration counted from `started` when the fault comes.
struct FaultLogLine {
    std::string head, tail;
};
void set_fault_log_lines(const std::array<FaultLogLine, fault_errors.size()>& lines,
                         std::chrono::steady_clock::time_point started);

} // namespace pc
