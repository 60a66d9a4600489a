#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pc/dos/call_log.h"
#include "pc/hardware/display.h"
#include "pc/hardware/handle_line.h"
#include "pc/hardware/line.h"
#include "pc/machine/event_wait.h"
#include "pc/machine/machine_settings.h"

namespace pc {

class Machine;

// What the host plugs into a machine as it is built, and what the program starts with.
struct MachineConnections {
    std::array<std::shared_ptr<Line>, 4> lines; // COM1 to COM4; empty: nothing plugged in
    std::array<bool, 4> paced{};                // the UART paces that line at its divisor's rate
    std::unique_ptr<Display> display;           // the sysop's screen; empty: headless or opened late
    DisplayOpener open_display;                 // with no display: opens it when it is first shown
    std::vector<std::string> parameters;        // the command line, without the program's name
    std::map<std::string, std::string> environment;
    bool time_slice_release = true;        // false: idle passes spin (a benchmark's reference)
    std::shared_ptr<EventWait> event_wait; // empty: the host's poll
    HandleLineOpener open_handle_line;     // lets the serial firmware take over an inherited handle
    // The request to end the program (the board's SIGTERM or SIGHUP) is kept by whoever runs the
    // machine, which asks here at its waits: true once the request is made; empty: it never is.
    // Whoever makes the request wakes the machine with wake_for_termination.
    std::function<bool()> termination_requested;
    // What the run says of that request on standard error and in the call log ("ended by SIGTERM");
    // empty: nothing.
    std::function<std::string()> termination_reason;
    // Lets the serial firmware take standard I/O as the caller's line.
    StandardIoLineOpener open_standard_io_line;
    // Lines the host wrote to standard error before the machine was built (where a line waits for
    // its caller): the call log's said= has them first; they are not written again.
    std::vector<std::string> standard_error_written;
};

struct MachineDeleter {
    void operator()(Machine* machine) const;
};
using MachinePtr = std::unique_ptr<Machine, MachineDeleter>;

// Builds a whole PC from its settings: memory, BIOS, FOSSIL driver, voice card, the UARTs and
// the 8259 with the lines plugged in, the display. The one way a machine is made.
MachinePtr build_machine(const MachineSettings& settings, MachineConnections connections);

// Runs `program` as the machine's program: returns its exit code after the exit chain has run once.
// A test PC whose script ran out returns script_ended_code without running the exit chain.
inline constexpr int script_ended_code = -1;
int run_program(Machine& machine, const std::function<void()>& program);

// Wakes the machine's wait for a termination request just made (connections.termination_requested
// is true from now on): the program ends there, through its exit chain. Safe from a signal handler.
void wake_for_termination(Machine& machine);

// The machine's one wait, for the host on the program's behalf (asking a caller's terminal before
// the program writes): up to `milliseconds` until `fd` is readable, or for what a wait for input
// returns on. Only from inside run_program: a termination request ends the program here.
void wait_for_readable(Machine& machine, int fd, int milliseconds);

// The lines the program, or the machine about its run, wrote to standard error, taken out of the
// machine (code page 437): the host writes them once the run is over (pc/dos/standard_error.h).
std::vector<std::string> take_standard_error(Machine& machine);

// What the program has said about its call so far.
const CallFacts& call_facts(const Machine& machine);

// What video memory shows now, as the sysop's screen draws it.
Frame video_frame(Machine& machine);

// Unplugs the sysop's screen: the display is closed, so the terminal is the host's again.
void close_display(Machine& machine);

} // namespace pc
