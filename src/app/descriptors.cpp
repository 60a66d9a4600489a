// Who is on which descriptor: the caller's lines, the sysop's screen, and so whose standard error
// is. The entry point asks here before anything of the door's own is written anywhere.
#include "app/descriptors.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "host/lines/connection.h"
#include "host/lines/open_line.h"
#include "host/screen/screen_choice.h"
#include "host/screen/terminal_display.h"
#include "pc/dos/standard_error.h"
#include "pc/machine/call_log_writer.h"
#include "pc/program_name.h"

namespace ecla::entry {

namespace {

// The descriptors the caller is on: those the ECLA_COMn lines name or opened (a serial device, a
// pseudo-terminal's master), standard I/O when a drop file's local call takes it, and any handle a
// drop file made the door take over.
std::vector<int> g_caller_fds;
// The caller is on standard input and output.
bool g_caller_on_standard_io = false;
// The sysop's screen in use ("tty" or a device path); empty: none.
std::string g_screen_device;

// A line the door opens for the sysop, who then sits at the terminal the door was started from
// (listen, serial, pty). Every other kind is a connection a board handed over or opened for the
// door (stdio, fd:, a socket the door connects to), and a terminal on standard I/O is the board's
// or its caller's.
bool opened_for_sysop(host::LineKind kind)
{
    return kind == host::LineKind::listen || kind == host::LineKind::serial || kind == host::LineKind::pty;
}

} // namespace

// The command line is the sysop's own: a local run (/L, /S, in first or second place), maintenance
// or the options (a first parameter starting with / or ?). Boards give a node, a port or nothing.
bool sysops_command_line(const std::vector<std::string>& parameters)
{
    const auto local = [](std::string p) {
        for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return p == "/L" || p == "/S";
    };
    if (parameters.empty()) return false;
    if (parameters[0].starts_with('/') || parameters[0].starts_with('?')) return true;
    return parameters.size() >= 2 && local(parameters[1]);
}

namespace {

// The terminal the door was started from is the sysop's: the sysop asked for a local run, or
// the caller is on a line the door opened itself; never with a line handed over.
bool sysop_at_terminal(const std::array<host::LineSetting, 4>& lines, const std::vector<std::string>& parameters)
{
    bool sysop_line = false;
    for (const host::LineSetting& line : lines) {
        if (host::handed_over_by_board(line.kind)) return false;
        sysop_line = sysop_line || opened_for_sysop(line.kind);
    }
    return sysop_line || sysops_command_line(parameters);
}

} // namespace

namespace {

bool caller_is_on(int fd)
{
    for (const int caller : g_caller_fds)
        if (host::same_line(fd, caller)) return true;
    return false;
}

} // namespace

// Before the lines open: the descriptors the settings name.
void note_caller_descriptors(const std::array<host::LineSetting, 4>& lines)
{
    for (const host::LineSetting& line : lines) {
        if (line.kind == host::LineKind::stdio) {
            g_caller_fds.insert(g_caller_fds.end(), {STDIN_FILENO, STDOUT_FILENO});
            g_caller_on_standard_io = true;
        }
        if (line.kind == host::LineKind::fd) g_caller_fds.push_back(line.fd);
    }
}

// Once the lines are open: a device the door opened is compared by the terminal it is, however the
// sysop named it.
void note_opened_devices(const std::array<host::LineSetting, 4>& lines, const pc::MachineConnections& connections)
{
    for (std::size_t i = 0; i < lines.size(); ++i)
        if ((lines[i].kind == host::LineKind::serial || lines[i].kind == host::LineKind::pty) && connections.lines[i])
            g_caller_fds.push_back(connections.lines[i]->poll_fd());
}

// True when standard error is the terminal the sysop's screen is on, where the program's last
// screen stays after the run.
bool standard_error_is_the_screen()
{
    if (g_screen_device.empty() || !isatty(STDERR_FILENO)) return false;
    if (g_screen_device == "tty") {
        pid_t session = 0;
        return ioctl(STDERR_FILENO, TIOCGSID, &session) == 0 && session == getsid(0);
    }
    struct stat screen {
    }, error{};
    return stat(g_screen_device.c_str(), &screen) == 0 && fstat(STDERR_FILENO, &error) == 0 &&
           screen.st_rdev == error.st_rdev;
}

void note_caller_handle(int fd) { g_caller_fds.push_back(fd); }

bool caller_on_standard_io() { return g_caller_on_standard_io; }

const std::string& screen_device() { return g_screen_device; }

namespace {

// True when `fd` is the terminal device `screen` ("tty" or a path) names.
bool is_screen(int fd, const std::string& screen)
{
    if (screen.empty() || screen == "none") return false;
    const std::string path = screen == "tty" ? "/dev/tty" : screen;
    const int probe = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return false;
    const bool same = host::same_line(fd, probe);
    ::close(probe);
    return same;
}

} // namespace

// Standard error is the caller's to read: their own connection, or, where the caller is on
// standard I/O, any pipe, socket or terminal (a board copies those to the caller) other than the
// sysop's screen and the journal. Only a regular file, the sysop's screen or the journal then
// gets the door's own lines; the call log always has them.
bool standard_error_is_the_callers(bool caller_on_standard_io, const std::string& screen)
{
    if (caller_is_on(STDERR_FILENO)) return true;
    if (!caller_on_standard_io) return false;
    const host::ConnectionKind kind = host::connection_kind(STDERR_FILENO);
    if (kind != host::ConnectionKind::pipe && kind != host::ConnectionKind::socket &&
        kind != host::ConnectionKind::terminal)
        return false;
    return !host::is_journal_stream(STDERR_FILENO) && !is_screen(STDERR_FILENO, screen);
}

// A processor fault's line goes to standard error by the same rule, told ahead each time the door
// learns more about who is on which descriptor (its handler can decide nothing).
void note_fault_report()
{
    pc::set_fault_report_to_standard_error(!standard_error_is_the_callers(g_caller_on_standard_io, g_screen_device));
}

// The caller's line on standard I/O, for a drop file that says the call is local with no line
// set: declined where a line is set on any port, where the sysop named a screen (the local call is
// theirs, at it) and where standard input or output carries nothing a caller could be on.
std::shared_ptr<pc::Line> open_standard_io_line(const pc::MachineSettings& settings,
                                                const std::array<host::LineSetting, 4>& lines)
{
    for (const host::LineSetting& line : lines)
        if (line.kind != host::LineKind::none) return nullptr;
    if (!settings.screen.empty() && settings.screen != "none") return nullptr;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        const host::ConnectionKind kind = host::connection_kind(fd);
        if (kind != host::ConnectionKind::terminal && kind != host::ConnectionKind::socket &&
            kind != host::ConnectionKind::pipe)
            return nullptr;
    }
    std::string error;
    std::shared_ptr<pc::Line> line = host::open_caller_line("stdio", error);
    if (!line) return nullptr;
    g_caller_fds.insert(g_caller_fds.end(), {STDIN_FILENO, STDOUT_FILENO});
    g_caller_on_standard_io = true;
    note_fault_report();
    return line;
}

// The sysop's screen, settled once the door has set up its lines (a drop file may hand over the
// caller's terminal). A screen that cannot be used is said on standard error, and the door runs
// without one.
std::unique_ptr<pc::Display> open_screen(const pc::MachineSettings& settings,
                                         const std::array<host::LineSetting, 4>& lines,
                                         const std::vector<std::string>& parameters)
{
    const host::ScreenChoice choice =
        host::choose_screen(settings.screen, sysop_at_terminal(lines, parameters), g_caller_fds, STDOUT_FILENO);
    if (!choice.notice.empty()) pc::write_standard_error(pc::program_line(choice.notice));
    if (choice.device.empty()) return nullptr;
    std::string error;
    std::unique_ptr<pc::Display> display = host::open_terminal_display(choice.device, error);
    if (!display)
        pc::write_standard_error(pc::program_line("ECLA_SCREEN: " + error + ": the door runs without a screen"));
    else g_screen_device = choice.device;
    note_fault_report();
    return display;
}

// A screen the sysop named must be a terminal that can be used: said at once, before any caller is
// served; false, with the message in `failure`, when it is not.
bool check_named_screen(const pc::MachineSettings& settings, std::string& failure)
{
    if (settings.screen.empty() || settings.screen == "none") return true;
    std::string error;
    if (host::check_terminal_display(settings.screen, error)) return true;
    failure = "ECLA_SCREEN: " + error;
    return false;
}

} // namespace ecla::entry
