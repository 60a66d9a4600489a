#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace pc {

class Machine;

// When a run started, by the wall clock (for the log line) and the steady one (for its duration).
struct CallLogClock {
    std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
};

// The log line of a run that has ended: ISO 8601 start time, node (when the run knew it), caller, line kind, how it
// ended and its duration, with a line end.
std::string call_log_line(const Machine& machine, const CallLogClock& started,
                          std::chrono::steady_clock::time_point ended);

// Appends the run's line to the machine's call log (ECLA_LOG) in one write, so that doors sharing
// the log never interleave; does nothing without a log. A failure is said on standard error.
void append_call_log(Machine& machine, const CallLogClock& started);

// Appends the line of a run that ended before its machine was built (the log named by ECLA_LOG in
// `environment`, the line by ECLA_COM1), ended as `how` says, with what the run wrote to standard
// error (`said`, without the program's name) as its last field; the failure in words, or empty.
std::string append_unstarted_call_log(const std::map<std::string, std::string>& environment,
                                      const CallLogClock& started, std::string_view how, std::string_view said = {});

// A processor fault ends the run in a signal handler, which writes only what was prepared: the
// run's line in the call log (from prepare_fault_log, which opens the log, until close_fault_log;
// refresh_fault_log brings it up to what the run has said since), and the fault's line on standard
// error only once the host has said standard error is not the caller's, by the rule of the other
// lines.
void set_fault_report_to_standard_error(bool allowed);
void prepare_fault_log(Machine& machine, const CallLogClock& started);
void refresh_fault_log(const Machine& machine);
void close_fault_log();

} // namespace pc
