// The program's entry point: builds the emulated PC from the ECLA_* settings, binds it to the
// sysop's terminal and the callers' lines, and runs the door on it.
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/program.h"
#include "host/console_commands.h"
#include "host/console_socket.h"
#include "host/cp437.h"
#include "host/line.h"
#include "host/line_setting.h"
#include "host/terminal_display.h"
#include "host/termination.h"
#include "pc/machine/build_machine.h"

extern char** environ;

namespace {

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

volatile std::sig_atomic_t g_signalled = 0;
std::atomic<pc::Machine*> g_machine{nullptr};

extern "C" void on_termination_signal(int)
{
    g_signalled = 1;
    host::request_host_termination();
    if (pc::Machine* machine = g_machine.load()) pc::request_termination(*machine);
}

// SIGTERM and SIGHUP end the door through its exit chain, like any other end of the call.
void catch_termination_signals()
{
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // A write to a line or stream whose reader has gone is an error the door handles, not its end.
    std::signal(SIGPIPE, SIG_IGN);
}

// What the running door has said about its call, for `ecla --nodes`.
host::CallSummary call_summary()
{
    const pc::Machine* machine = g_machine.load();
    if (!machine) return {};
    const pc::CallFacts& facts = pc::call_facts(*machine);
    return {facts.node, facts.caller, facts.port, facts.minutes_left};
}

// True when a line is the caller on the door's own standard input or output.
bool uses_standard_io(const std::array<host::LineSetting, 4>& lines)
{
    for (const host::LineSetting& line : lines) {
        if (line.kind == host::LineKind::stdio) return true;
        if (line.kind == host::LineKind::fd && (line.fd == STDIN_FILENO || line.fd == STDOUT_FILENO)) return true;
    }
    return false;
}

// True when a line is a connection handed over by whoever started the door (stdio or fd:), as a BBS
// that may itself run on the terminal the door was started from does.
bool handed_over(const std::array<host::LineSetting, 4>& lines)
{
    for (const host::LineSetting& line : lines)
        if (line.kind == host::LineKind::stdio || line.kind == host::LineKind::fd) return true;
    return false;
}

bool same_terminal(const char* path, int fd)
{
    struct stat a {};
    struct stat b {};
    return ::stat(path, &a) == 0 && ::fstat(fd, &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

// Opens the sysop's terminal as the local screen and keyboard; false, with a message, when it
// cannot. `display` stays empty for a headless door.
bool open_screen(const pc::MachineSettings& settings, const std::array<host::LineSetting, 4>& lines,
                 std::unique_ptr<pc::Display>& display)
{
    const bool caller_on_stdio = uses_standard_io(lines);
    std::string screen = settings.screen;
    if (screen.empty()) screen = (::isatty(STDOUT_FILENO) && !handed_over(lines)) ? "tty" : "none";
    if (screen == "none") return true;
    const std::string device = screen == "tty" ? "/dev/tty" : screen;
    // Only the sysop's terminal is the local keyboard, never the caller's.
    if (caller_on_stdio &&
        (same_terminal(device.c_str(), STDIN_FILENO) || same_terminal(device.c_str(), STDOUT_FILENO))) {
        std::fprintf(stderr, "ecla: ECLA_SCREEN: %s is the caller's terminal, not the sysop's\n", device.c_str());
        return false;
    }
    std::string error;
    display = host::open_terminal_display(screen, error);
    if (!display) {
        std::fprintf(stderr, "ecla: ECLA_SCREEN: %s\n", error.c_str());
        return false;
    }
    return true;
}

// Offers the local screen and keyboard on the door's console socket, with whatever screen the door
// has already; a door whose socket cannot be made runs on without one.
void open_console(const std::map<std::string, std::string>& env, const std::array<host::LineSetting, 4>& lines,
                  std::unique_ptr<pc::Display>& display)
{
    const std::string directory = host::console_run_directory(env);
    std::string error;
    std::unique_ptr<host::ConsoleSocket> console;
    if (host::prepare_run_directory(directory, error)) {
        host::remove_stale_sockets(directory);
        console = host::ConsoleSocket::open(directory, call_summary, error);
    }
    if (!console) {
        // Standard error may be the caller's connection.
        if (!handed_over(lines)) std::fprintf(stderr, "ecla: no console socket: %s\n", error.c_str());
        return;
    }
    console->set_local(std::move(display));
    display = std::move(console);
}

// Parses each ECLA_COMn value; false, with a message, on a bad one.
bool parse_lines(const pc::MachineSettings& settings, std::array<host::LineSetting, 4>& lines)
{
    for (std::size_t i = 0; i < settings.com.size(); ++i) {
        const std::string name = "ECLA_COM" + std::to_string(i + 1);
        std::string error;
        const auto setting = host::parse_line_setting(settings.com[i], error);
        if (!setting) {
            std::fprintf(stderr, "ecla: %s: %s\n", name.c_str(), error.c_str());
            return false;
        }
        lines[i] = *setting;
    }
    return true;
}

// Opens each configured line for its COM port; listen and pty lines wait here for their caller.
bool open_lines(const pc::MachineSettings& settings, const std::array<host::LineSetting, 4>& lines,
                pc::MachineConnections& connections)
{
    for (std::size_t i = 0; i < settings.com.size(); ++i) {
        const std::string name = "ECLA_COM" + std::to_string(i + 1);
        std::string error;
        connections.paced[i] = lines[i].pace;
        connections.lines[i] = host::open_caller_line(settings.com[i], error, name);
        if (!connections.lines[i] && !error.empty()) {
            std::fprintf(stderr, "ecla: %s: %s\n", name.c_str(), error.c_str());
            return false;
        }
    }
    return true;
}

// The serial firmware takes over a handle a board left open for the door as an fd: line.
std::shared_ptr<pc::Line> open_handle_line(int handle, pc::HandleProtocol protocol, std::string& error)
{
    const std::string setting =
        "fd:" + std::to_string(handle) + (protocol == pc::HandleProtocol::telnet ? ",telnet" : "");
    return host::open_caller_line(setting, error);
}

// --help and --version, answered before the door starts; true when `argument` was one of them.
bool answered_host_option(const std::string& argument)
{
    if (argument == "--version") {
        std::printf("ecla %s\n", ECLA_VERSION);
        return true;
    }
    if (argument != "--help") return false;
    std::printf(
        "Usage: ecla [node] [/L | /S]   local mode (names asked; /S as the first parameter: the sysop)\n"
        "       ecla /M                 maintenance run as SYSTEM MAINT\n"
        "       ecla ?                  the door's own list of options\n"
        "       ecla N                  a call: the drop file chosen by BBSTYPE in ecla.cfg\n"
        "       ecla PORT SPEED MINUTES a call for BBSTYPE EDIT\n"
        "       ecla --nodes            the running doors: node, process, caller, line, minutes left\n"
        "       ecla --attach NODE|PID  the sysop's console: that door's screen and keyboard here (Ctrl-] leaves)\n"
        "       ecla --show [--bulletins] [DIR]  the last words (or the bulletin) kept in a node directory\n"
        "       ecla --help | --version\n"
        "\n"
        "Runs in the node directory (ecla.cfg, the drop file, ecla.reg, comment and bulletin files).\n"
        "The caller's line: ECLA_COM1..ECLA_COM4 = none | stdio | fd:N[,telnet] | listen:[HOST:]PORT[,raw]\n"
        "                   | serial:PATH | pty, each with ,pace, ,del, ,utf8 or ,utf8=auto.\n"
        "Also ECLA_SCREEN, ECLA_VIDEO, ECLA_FOSSIL, ECLA_HEAP, ECLA_VOICE, ECLA_LOG, ECLA_DROP, and ECLA_RUN,\n"
        "where every door keeps its console socket. See ecla(1).\n");
    return true;
}

// The program's standard-error lines, once the terminal is the host's again.
void write_standard_error(pc::Machine& machine)
{
    for (const std::string& line : pc::take_standard_error(machine))
        std::fprintf(stderr, "%s\n", host::cp437_text_to_utf8(line).c_str());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && answered_host_option(argv[1])) return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    const std::map<std::string, std::string> env = host_environment();
    if (const auto code = host::run_console_command(std::vector<std::string>(argv + 1, argv + argc), env)) return *code;
    pc::MachineSettings settings;
    if (auto error = pc::MachineSettings::parse(env, settings)) {
        std::fprintf(stderr, "ecla: %s\n", error->c_str());
        return 2;
    }
    std::array<host::LineSetting, 4> lines;
    if (!parse_lines(settings, lines)) return 2;
    pc::MachineConnections connections;
    connections.environment = env;
    connections.open_handle_line = open_handle_line;
    for (int i = 1; i < argc; ++i) connections.parameters.emplace_back(argv[i]);
    // The idle benchmark's reference: the same door polling without giving up its time slice.
    if (const auto it = env.find("ECLA_BENCH_NO_IDLE"); it != env.end() && it->second == "1")
        connections.time_slice_release = false;
    catch_termination_signals();
    if (!open_lines(settings, lines, connections)) return 2;
    // Asked to end before a caller came: there is no call to end.
    if (host::host_termination_requested()) return 0;
    if (!open_screen(settings, lines, connections.display)) return 2;
    open_console(env, lines, connections.display);
    pc::MachinePtr machine = pc::build_machine(settings, std::move(connections));
    g_machine.store(machine.get());
    if (g_signalled) pc::request_termination(*machine);
    const int code = pc::run_program(*machine, ecla::program_main);
    g_machine.store(nullptr);
    pc::close_display(*machine);
    write_standard_error(*machine);
    return code;
}
