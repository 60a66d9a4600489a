#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pc/dos/byte_string.h"

namespace pc {

// Thrown by halt(); deliberately not a std::exception, so only the program's entry point takes it.
struct Halt {
    int code = 0;
};

// Thrown when a test PC has used up its input script while the program waits for input.
struct ScriptEnded {};

// Run-time error numbers the program can end with.
namespace RuntimeError {
inline constexpr int file_not_found = 2;
inline constexpr int path_not_found = 3;
inline constexpr int access_denied = 5;
inline constexpr int disk_read = 100;
inline constexpr int disk_write = 101;
inline constexpr int file_not_assigned = 102;
inline constexpr int file_not_open = 103;
inline constexpr int file_not_open_for_input = 104;
inline constexpr int file_not_open_for_output = 105;
inline constexpr int hardware_failure = 162; // a device the program asked for is another's
inline constexpr int heap_overflow = 203;
inline constexpr int invalid_pointer = 204;
} // namespace RuntimeError

// Ends the program from anywhere: the exit chain runs, then the program returns `code`.
[[noreturn]] void halt(int code);
// Reports "Runtime error N." and halts with N. `what` names the failed operation and its cause
// ("rewrite commentg.bbs: Permission denied"); standard error gets it with the number.
[[noreturn]] void run_error(int code, std::string_view what = {});

// The exit chain: each installer saves the procedure in force and replaces it; at the end the
// run-time calls the procedure in force until none is left (each one puts back the one it saved).
using ExitProcedure = void (*)();
ExitProcedure exit_procedure();
void set_exit_procedure(ExitProcedure procedure);

// Command-line parameters, 1-based; an absent parameter is empty.
int param_count();
Text param_str(int n);

// The environment; an unset variable is empty.
Text get_env(std::string_view name);

struct TimeOfDay {
    std::uint16_t hour = 0, minute = 0, second = 0, hundredths = 0;
};
TimeOfDay get_time();

// Waits `milliseconds`, keeping the local screen up to date.
void delay(unsigned milliseconds);

// Runs a program and waits for it; gives the DOS error (0 when it ran, 2 when it could not start).
// The program gets a terminal's signal dispositions (Ctrl-C and Ctrl-Break its own). A termination
// request ends the wait: the program is hung up (SIGHUP, SIGKILL a second later if it stays) and
// reaped, and the caller's next wait ends the run.
int exec(std::string_view program, std::string_view command_line);
// True once the program has been asked to end (it then ends at its next wait, through the exit chain).
bool termination_requested();

// Swaps the run-time's own Ctrl-C, Ctrl-Break and fault handlers with those found at start.
void swap_vectors();

} // namespace pc
