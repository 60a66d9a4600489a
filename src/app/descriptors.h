#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "host/lines/line_setting.h"
#include "pc/hardware/display.h"
#include "pc/hardware/line.h"
#include "pc/machine/build_machine.h"
#include "pc/machine/machine_settings.h"

// Who is on which descriptor, for the entry point: which are the caller's, which terminal is the
// sysop's screen, and so whether standard error is the sysop's or the caller's to read.
namespace ecla::entry {

// The command line is the sysop's own: a local run (/L, /S, in first or second place), maintenance
// or the options (a first parameter starting with / or ?). Boards give a node, a port or nothing.
bool sysops_command_line(const std::vector<std::string>& parameters);

// Before the lines open: the descriptors the settings name are the caller's.
void note_caller_descriptors(const std::array<host::LineSetting, 4>& lines);
// Once the lines are open: a device the door opened is the caller's by the terminal it is.
void note_opened_devices(const std::array<host::LineSetting, 4>& lines, const pc::MachineConnections& connections);
// A handle a drop file made the door take over is the caller's.
void note_caller_handle(int fd);
// The caller is on standard input and output.
bool caller_on_standard_io();
// The sysop's screen in use ("tty" or a device path); empty: none.
const std::string& screen_device();

// True when standard error is the terminal the sysop's screen is on, where the program's last
// screen stays after the run.
bool standard_error_is_the_screen();
// Standard error is the caller's to read: their own connection, or, where the caller is on
// standard I/O (`caller_on_standard_io`), any pipe, socket or terminal other than the sysop's
// `screen` and the journal.
bool standard_error_is_the_callers(bool caller_on_standard_io, const std::string& screen);
// Tells the processor fault's handler the rule's answer, ahead of any fault.
void note_fault_report();

// The caller's line on standard I/O for a drop file that says the call is local with no line set,
// or nothing where it is declined.
std::shared_ptr<pc::Line> open_standard_io_line(const pc::MachineSettings& settings,
                                                const std::array<host::LineSetting, 4>& lines);
// The sysop's screen, settled once the lines are set up; nothing where there is none.
std::unique_ptr<pc::Display> open_screen(const pc::MachineSettings& settings,
                                         const std::array<host::LineSetting, 4>& lines,
                                         const std::vector<std::string>& parameters);
// False, with the message in `failure`, when the screen the sysop named cannot be used.
bool check_named_screen(const pc::MachineSettings& settings, std::string& failure);

} // namespace ecla::entry
