// The program's entry point: builds the emulated PC from the ECLA_* settings, binds it to the
// sysop's terminal and the callers' lines, and runs the door on it.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/descriptors.h"
#include "app/program.h"
#include "host/console/console_commands.h"
#include "host/console/console_socket.h"
#include "host/cp437.h"
#include "host/lines/connection.h"
#include "host/lines/line_setting.h"
#include "host/lines/open_line.h"
#include "host/screen/frame_text.h"
#include "host/screen/screen_choice.h"
#include "host/screen/terminal_display.h"
#include "host/termination.h"
#include "pc/dos/standard_error.h"
#include "pc/machine/build_machine.h"
#include "pc/machine/call_log_writer.h"
#include "pc/machine/machine_settings.h"
#include "pc/program_name.h"
#include "pc/settings_table.h"

extern char** environ;

namespace {

using namespace ecla::entry;

std::map<std::string, std::string> host_environment()
{
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

std::atomic<pc::Machine*> g_machine{nullptr};

extern "C" void on_termination_signal(int signal_number)
{
    host::request_host_termination(signal_number);
    if (pc::Machine* machine = g_machine.load()) pc::wake_for_termination(*machine);
}

// SIGTERM and SIGHUP end the door through its exit chain, like any other end of the call. Ctrl-C
// and Ctrl-Break (SIGINT, SIGQUIT) end nothing, at any wait: a board's own Ctrl-C reaches every
// process on its terminal, and the sysop's, at the local screen, is a key.
void catch_termination_signals()
{
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    // A write to a line or stream whose reader has gone is an error the door handles, not its end.
    std::signal(SIGPIPE, SIG_IGN);
}

// What a line waiting for its caller waits on, and its COM port (1-based), before the machine runs.
std::string g_waiting_on;
int g_waiting_port = 0;

// The COM port (1-based) of the line whose variable is `name` (ECLA_COM2: 2).
int line_port(std::string_view name)
{
    for (int port = 1; port <= 4; ++port)
        if (name == pc::setting_name(pc::Setting::com, port)) return port;
    return 0;
}

// What the running door has said about its call, for `ecla --nodes`.
host::CallSummary call_summary()
{
    const pc::Machine* machine = g_machine.load();
    if (!machine) {
        host::CallSummary waiting;
        waiting.port = g_waiting_port;
        if (!g_waiting_on.empty()) waiting.state = "waiting on " + g_waiting_on;
        return waiting;
    }
    const pc::CallFacts& facts = pc::call_facts(*machine);
    return {facts.node, facts.caller, facts.port, facts.minutes_left, {}};
}

// The text of the program's last screen, taken when the program ends (before its exit chain): the
// screen the terminal keeps after the run.
std::string g_program_screen;

struct KeepProgramScreen {
    pc::Machine& machine;
    ~KeepProgramScreen() { g_program_screen = host::frame_text(pc::video_frame(machine)); }
};

// A line the last screen already shows, where that screen stays on the terminal standard error
// is: said once (the options of `ecla ?`, a missing configuration file).
bool shown_on_the_screen(const std::string& line, const std::string& screen_text)
{
    const std::string_view text = pc::without_program_name(line);
    return !text.empty() && screen_text.find(host::cp437_text_to_utf8(std::string(text))) != std::string::npos;
}

// What the door wrote to standard error itself before its machine was built (without "ecla: "), for
// the call log's said= (a deferred line is not written yet, and goes there when it is).
std::vector<std::string> g_written_at_start;

// What a line's wait and the door wrote to standard error before the machine, in order.
std::vector<std::string> take_written_before_run()
{
    std::vector<std::string> lines = std::exchange(g_written_at_start, {});
    for (std::string& line : host::take_written_notices()) lines.push_back(std::move(line));
    return lines;
}

// The door's console socket, opened as the door starts, before a line waits for its caller: the
// console answers from then on. A door whose socket cannot be made runs on without one, and says so
// at once (kept for the call log instead when standard error is the caller's); the message is left
// in `deferred` for that. `screen`: the screen the sysop named, if any; `may_take_standard_io`: a
// drop file may yet make standard I/O the caller's line, so standard error may be the caller's too.
std::unique_ptr<host::ConsoleSocket> open_console(const std::map<std::string, std::string>& env,
                                                  const std::string& screen, bool may_take_standard_io,
                                                  std::string& deferred)
{
    const std::string directory = host::console_run_directory(env);
    std::string error;
    std::unique_ptr<host::ConsoleSocket> console;
    if (host::prepare_run_directory(directory, error)) {
        host::remove_stale_sockets(directory);
        console = host::ConsoleSocket::open(directory, call_summary, error);
    }
    if (console) return console;
    const std::string message = pc::program_line("no console socket: " + error);
    g_written_at_start.push_back(std::string(pc::without_program_name(message)));
    if (standard_error_is_the_callers(caller_on_standard_io() || may_take_standard_io, screen)) {
        g_written_at_start.pop_back();
        deferred = message;
    } else {
        std::fprintf(stderr, "%s\n", message.c_str());
        std::fflush(stderr);
    }
    return nullptr;
}

// The console socket offers the local screen and keyboard, with whatever screen the door has.
void offer_on_console(std::unique_ptr<host::ConsoleSocket>& console, std::unique_ptr<pc::Display>& display)
{
    if (!console) return;
    console->set_local(std::move(display));
    display = std::move(console);
}

// Parses each ECLA_COMn value; false, with the message in `failure`, on a bad one.
bool parse_lines(const pc::MachineSettings& settings, std::array<host::LineSetting, 4>& lines, std::string& failure)
{
    for (std::size_t i = 0; i < settings.com.size(); ++i) {
        const std::string name = pc::setting_name(pc::Setting::com, static_cast<int>(i) + 1);
        std::string error;
        const auto setting = host::parse_line_setting(settings.com[i], error);
        if (!setting) {
            failure = name + ": " + error;
            return false;
        }
        lines[i] = *setting;
    }
    return true;
}

// Opens each configured line for its COM port; listen and pty lines wait here for their caller.
// False, with the message in `failure`, when one cannot be opened.
bool open_lines(const pc::MachineSettings& settings, const std::array<host::LineSetting, 4>& lines,
                pc::MachineConnections& connections, std::string& failure)
{
    for (std::size_t i = 0; i < settings.com.size(); ++i) {
        const std::string name = pc::setting_name(pc::Setting::com, static_cast<int>(i) + 1);
        std::string error;
        connections.paced[i] = lines[i].pace;
        connections.lines[i] = host::open_caller_line(settings.com[i], error, name);
        if (!connections.lines[i] && !error.empty()) {
            failure = name + ": " + error;
            return false;
        }
    }
    return true;
}

// The serial firmware takes over a handle a board left open for the door: the board's connection,
// already negotiated where it speaks telnet.
std::shared_ptr<pc::Line> open_handle_line(int handle, pc::HandleProtocol protocol, std::string& error)
{
    std::shared_ptr<pc::Line> line = host::open_handed_over_line(handle, protocol == pc::HandleProtocol::telnet, error);
    if (line) note_caller_handle(handle);
    note_fault_report();
    return line;
}

// Each caller's terminal that is to be asked is asked before the door writes to it, in the
// machine's own wait (which ends the run on a termination request).
void settle_caller_lines(pc::Machine& machine, const std::array<std::shared_ptr<pc::Line>, 4>& lines)
{
    const host::LineWait wait = [&machine](int fd, int milliseconds) {
        pc::wait_for_readable(machine, fd, milliseconds);
    };
    for (const std::shared_ptr<pc::Line>& line : lines) host::settle_caller_line(line.get(), wait);
}

// --help and --version, answered before the door starts; true when `argument` was one of them.
bool answered_host_option(const std::string& argument)
{
    if (argument == "--version") {
        std::printf("ecla %s\n", ECLA_VERSION);
        return true;
    }
    // -h is a host option too: a door parameter never looks like one.
    if (argument != "--help" && argument != "-h") return false;
    std::printf(
        "Usage: ecla [node] [/L | /S]   local mode (names asked; /S as the first parameter: the sysop)\n"
        "       ecla /M                 maintenance run as SYSTEM MAINT\n"
        "       ecla ?                  the door's own list of options\n"
        "       ecla N                  a call: the drop file chosen by BBSTYPE in ecla.cfg (no local screen\n"
        "                               unless ECLA_SCREEN names one, or the line is listen, serial or pty)\n"
        "       ecla PORT SPEED MINUTES a call for BBSTYPE EDIT\n"
        "       ecla --nodes            the running doors: node, process, caller, line, minutes left\n"
        "       ecla --attach NODE|PID  the sysop's console: that door's screen and keyboard here (Ctrl-] leaves)\n"
        "       ecla --show [--bulletins] [DIR]  the last words (or the bulletin) kept in a node directory\n"
        "       ecla --help | -h | --version\n"
        "\n"
        "Runs in the node directory (ecla.cfg, the drop file, ecla.reg, comment and bulletin files).\n"
        "Settings, from the environment, every one optional:\n"
        "%s"
        "See ecla(1) for their defaults and more.\n",
        pc::settings_help().c_str());
    return true;
}

// Whether a caller is on standard I/O, told from the settings' text alone (they may not parse):
// an ECLA_COMn value of the stdio kind.
bool stdio_line_named(const std::map<std::string, std::string>& env)
{
    for (int n = 1; n <= 4; ++n) {
        const auto it = env.find(pc::setting_name(pc::Setting::com, n));
        if (it != env.end() && it->second.substr(0, it->second.find_first_of(",:")) == "stdio") return true;
    }
    return false;
}

// The command line is a board's (not the sysop's own, see sysops_command_line): set as main starts.
bool g_boards_command_line = false;

// Whether a drop file may yet make standard I/O the caller's line, told from the settings' text
// alone: no ECLA_COMn line and no screen named, on a board's command line. Counted only where a
// call log keeps what the door would say: without one, standard error is the sysop's only news of
// a run that cannot start.
bool standard_io_may_be_taken(const std::map<std::string, std::string>& env)
{
    if (!g_boards_command_line) return false;
    const auto log = env.find(std::string(pc::setting_name(pc::Setting::log)));
    if (log == env.end() || log->second.empty()) return false;
    for (int n = 1; n <= 4; ++n) {
        const auto it = env.find(pc::setting_name(pc::Setting::com, n));
        if (it != env.end() && !it->second.empty() && it->second != "none") return false;
    }
    const auto screen = env.find(std::string(pc::setting_name(pc::Setting::screen)));
    return screen == env.end() || screen->second.empty() || screen->second == "none";
}

// A run that ends before its machine is built still has its call-log line, with its message as
// said=; the message reaches standard error once the lines it opened are closed again (a caller's
// terminal on stdio out of raw mode), unless standard error is the caller's.
int end_before_run(pc::MachineConnections& connections, const std::string& message,
                   const std::map<std::string, std::string>& env, const pc::CallLogClock& started, std::string_view how,
                   int code)
{
    const auto screen = env.find(std::string(pc::setting_name(pc::Setting::screen)));
    const bool callers =
        standard_error_is_the_callers(caller_on_standard_io() || stdio_line_named(env) || standard_io_may_be_taken(env),
                                      screen == env.end() ? std::string() : screen->second);
    connections.display.reset();
    connections.lines = {};
    // The log says what a line's wait wrote before, too.
    std::string said;
    std::vector<std::string> lines = take_written_before_run();
    if (!message.empty()) lines.push_back(message);
    for (const std::string& line : lines) said += (said.empty() ? "" : "; ") + line;
    if (!callers && !message.empty()) std::fprintf(stderr, "%s\n", pc::program_line(message).c_str());
    const std::string error = pc::append_unstarted_call_log(env, started, how, said);
    if (!callers && !error.empty()) std::fprintf(stderr, "%s\n", pc::program_line(error).c_str());
    return code;
}

int setting_error(const std::string& message, const std::map<std::string, std::string>& env,
                  const pc::CallLogClock& started)
{
    pc::MachineConnections none;
    return end_before_run(none, message, env, started, "setting error", 2);
}

const char* signal_name(int signal_number)
{
    switch (signal_number) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

// Puts the machine away after its run, and writes the lines its program left for standard error:
// the one place they reach the process's standard error (pc/dos/standard_error.h says why they
// wait until now), in UTF-8, with the signal that ended the run last.
void end_run(pc::MachinePtr machine)
{
    const std::string screen_text = standard_error_is_the_screen() ? g_program_screen : std::string();
    pc::close_display(*machine);
    const std::vector<std::string> errors = pc::take_standard_error(*machine);
    // Where standard error is the caller's (as some boards start their doors), the lines are the
    // sysop's and stay in the call log; asked before the lines close.
    const bool errors_are_the_callers = standard_error_is_the_callers(caller_on_standard_io(), screen_device());
    // The lines go back to how they were found (a caller's terminal on stdio leaves raw mode) before
    // anything is written to standard error, which may be that terminal.
    machine.reset();
    if (errors_are_the_callers) return;
    for (const std::string& line : errors)
        if (!shown_on_the_screen(line, screen_text))
            std::fprintf(stderr, "%s\n", host::cp437_text_to_utf8(line).c_str());
}

// What the machine is given of the host before any line opens: the environment, the command
// line, how a handed-over line or standard I/O is opened, the termination request.
pc::MachineConnections machine_connections(const std::map<std::string, std::string>& env,
                                           const pc::MachineSettings& settings,
                                           const std::array<host::LineSetting, 4>& lines, int argc, char** argv)
{
    pc::MachineConnections connections;
    connections.environment = env;
    connections.open_handle_line = open_handle_line;
    connections.termination_requested = host::host_termination_requested;
    connections.termination_reason = [] {
        return std::string("ended by ") + signal_name(host::host_termination_signal());
    };
    connections.open_standard_io_line = [&settings, &lines] { return open_standard_io_line(settings, lines); };
    for (int i = 1; i < argc; ++i) connections.parameters.emplace_back(argv[i]);
    // The idle benchmark's reference: the same door polling without giving up its time slice.
    if (const auto it = env.find("ECLA_BENCH_NO_IDLE"); it != env.end() && it->second == "1")
        connections.time_slice_release = false;
    return connections;
}

// The console socket, opened before a line waits for its caller so that a waiting door is listed
// with what it waits on; none where it failed (`failure` says why, once the screen is settled).
std::unique_ptr<host::ConsoleSocket> open_console_before_lines(const std::map<std::string, std::string>& env,
                                                               const pc::MachineSettings& settings,
                                                               const std::array<host::LineSetting, 4>& lines,
                                                               std::string& failure)
{
    // With no line set, no screen named and a board's command line, a drop file that says the call
    // is local makes standard I/O the caller's line.
    const bool no_line_set = std::all_of(
        lines.begin(), lines.end(), [](const host::LineSetting& line) { return line.kind == host::LineKind::none; });
    const bool may_take_standard_io =
        no_line_set && (settings.screen.empty() || settings.screen == "none") && g_boards_command_line;
    std::unique_ptr<host::ConsoleSocket> console = open_console(env, settings.screen, may_take_standard_io, failure);
    if (console) {
        host::ConsoleSocket* answering = console.get();
        host::set_caller_wait_watch({answering->input_fd(), [answering] { answering->serve_waiting(); },
                                     [](std::string_view name, const std::string& on) {
                                         g_waiting_on = on;
                                         g_waiting_port = on.empty() ? 0 : line_port(name);
                                     }});
    }
    return console;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && answered_host_option(argv[1])) return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    const pc::CallLogClock started;
    const std::map<std::string, std::string> env = host_environment();
    g_boards_command_line = !sysops_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto code = host::run_console_command(std::vector<std::string>(argv + 1, argv + argc), env)) return *code;
    pc::MachineSettings settings;
    if (auto error = pc::MachineSettings::parse(env, settings)) return setting_error(*error, env, started);
    std::array<host::LineSetting, 4> lines;
    std::string failure;
    if (!parse_lines(settings, lines, failure)) return setting_error(failure, env, started);
    // Every setting is checked before a line opens: a listen line's caller never meets a door that
    // then ends for a screen it cannot use.
    if (!check_named_screen(settings, failure)) return setting_error(failure, env, started);
    pc::MachineConnections connections = machine_connections(env, settings, lines, argc, argv);
    catch_termination_signals();
    note_caller_descriptors(lines);
    std::string console_failure;
    std::unique_ptr<host::ConsoleSocket> console = open_console_before_lines(env, settings, lines, console_failure);
    host::set_notices_to_standard_error(!standard_error_is_the_callers(caller_on_standard_io(), settings.screen));
    const bool opened = open_lines(settings, lines, connections, failure);
    host::set_caller_wait_watch({});
    // A run that ends here never shows a screen, where the console's failure was to be said: the
    // call log says it all the same.
    if ((!opened || host::host_termination_requested()) && !console_failure.empty())
        g_written_at_start.push_back(std::string(pc::without_program_name(console_failure)));
    if (!opened) return end_before_run(connections, failure, env, started, "setting error", 2);
    // Asked to end before a caller came: there is no call to end.
    if (host::host_termination_requested())
        return end_before_run(connections,
                              std::string("ended by ") + signal_name(host::host_termination_signal()) +
                                  " before a caller came",
                              env, started, "terminated", 0);
    note_opened_devices(lines, connections);
    note_fault_report();
    connections.standard_error_written = take_written_before_run();
    // The screen, and the console socket that offers it, once the door has set up its lines.
    const std::vector<std::string> parameters = connections.parameters;
    connections.open_display = [&settings, &lines, &console, &console_failure, parameters] {
        if (!console_failure.empty()) pc::write_standard_error(console_failure);
        std::unique_ptr<pc::Display> display = open_screen(settings, lines, parameters);
        offer_on_console(console, display);
        return display;
    };
    // Held for the settling only: the lines must close with the machine.
    std::array<std::shared_ptr<pc::Line>, 4> caller_lines = connections.lines;
    pc::MachinePtr machine = pc::build_machine(settings, std::move(connections));
    g_machine.store(machine.get());
    const int code = pc::run_program(*machine, [&m = *machine, &caller_lines] {
        settle_caller_lines(m, caller_lines);
        caller_lines = {};
        // Also when the program halts: the halt unwinds through here.
        const KeepProgramScreen keep{m};
        ecla::program_main();
    });
    caller_lines = {};
    g_machine.store(nullptr);
    end_run(std::move(machine));
    return code;
}
