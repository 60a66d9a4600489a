#pragma once

namespace pc {

struct ProgramState;

// The run-time's own handlers for the signals it takes over while a program runs: Ctrl-C and
// Ctrl-Break (SIGINT, SIGQUIT) are ignored, a processor fault reports run-time error 216 (200
// for SIGFPE) on standard error and ends the process. give_back_signals puts back the handlers
// found when they were taken; it does nothing while they are not taken.
void take_over_signals(ProgramState& program);
void give_back_signals(ProgramState& program);

} // namespace pc
