// The program's entry point: builds the emulated PC from the ECLA_* settings, binds it to the
// sysop's terminal and the callers' lines, and runs the door on it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/program.h"
#include "host/connection.h"
#include "host/cp437.h"
#include "host/line.h"
#include "host/line_setting.h"
#include "host/screen_choice.h"
#include "host/terminal_display.h"
#include "host/termination.h"
#include "pc/dos/standard_error.h"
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

// True when a line is a connection handed over by whoever started the door (stdio or fd:), as a BBS
// that may itself run on the terminal the door was started from does.
bool handed_over(const std::array<host::LineSetting, 4>& lines)
{
    for (const host::LineSetting& line : lines)
        if (line.kind == host::LineKind::stdio || line.kind == host::LineKind::fd) return true;
    return false;
}

// The descriptors the caller is on: those the ECLA_COMn lines name, and any handle a drop file
// made the door take over.
std::vector<int> g_caller_fds;

bool caller_is_on(int fd)
{
    for (const int caller : g_caller_fds)
        if (host::same_connection(fd, caller)) return true;
    return false;
}

void note_caller_descriptors(const std::array<host::LineSetting, 4>& lines)
{
    for (const host::LineSetting& line : lines) {
        if (line.kind == host::LineKind::stdio) g_caller_fds.insert(g_caller_fds.end(), {STDIN_FILENO, STDOUT_FILENO});
        if (line.kind == host::LineKind::fd) g_caller_fds.push_back(line.fd);
    }
}

// The sysop's screen, settled once the door has set up its lines (a drop file may hand over the
// caller's terminal). A screen that cannot be used is said on standard error, and the door runs
// without one.
std::unique_ptr<pc::Display> open_screen(const pc::MachineSettings& settings,
                                         const std::array<host::LineSetting, 4>& lines)
{
    const host::ScreenChoice choice =
        host::choose_screen(settings.screen, handed_over(lines), g_caller_fds, STDOUT_FILENO);
    if (!choice.notice.empty()) pc::write_standard_error("ecla: " + choice.notice);
    if (choice.device.empty()) return nullptr;
    std::string error;
    std::unique_ptr<pc::Display> display = host::open_terminal_display(choice.device, error);
    if (!display) pc::write_standard_error("ecla: ECLA_SCREEN: " + error + ": the door runs without a screen");
    return display;
}

// A screen the sysop named must at least be a terminal that can be opened: said at once, before
// any caller is served.
bool check_named_screen(const pc::MachineSettings& settings)
{
    if (settings.screen.empty() || settings.screen == "none") return true;
    const std::string device = settings.screen == "tty" ? "/dev/tty" : settings.screen;
    const int fd = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "ecla: ECLA_SCREEN: cannot open %s: %s\n", device.c_str(), std::strerror(errno));
        return false;
    }
    const bool terminal = ::isatty(fd);
    ::close(fd);
    if (!terminal) std::fprintf(stderr, "ecla: ECLA_SCREEN: %s is not a terminal\n", device.c_str());
    return terminal;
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

// The serial firmware takes over a handle a board left open for the door: the board's connection,
// already negotiated where it speaks telnet.
std::shared_ptr<pc::Line> open_handle_line(int handle, pc::HandleProtocol protocol, std::string& error)
{
    std::shared_ptr<pc::Line> line = host::open_handed_over_line(handle, protocol == pc::HandleProtocol::telnet, error);
    if (line) g_caller_fds.push_back(handle);
    return line;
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
        "       ecla --help | --version\n"
        "\n"
        "Runs in the node directory (ecla.cfg, the drop file, ecla.reg, comment and bulletin files).\n"
        "The caller's line: ECLA_COM1..ECLA_COM4 = none | stdio | fd:N[,telnet] | listen:[HOST:]PORT[,raw]\n"
        "                   | serial:PATH | pty, each with ,pace, ,del, ,utf8 or ,utf8=auto.\n"
        "Also ECLA_SCREEN, ECLA_VIDEO, ECLA_FOSSIL, ECLA_HEAP, ECLA_VOICE, ECLA_LOG, ECLA_DROP. See ecla(1).\n");
    return true;
}

// The program's standard-error lines, once the terminal is the host's again. Where standard error
// is the caller's own connection or terminal (as some boards start their doors), the lines are
// the sysop's and stay in the call log.
void write_standard_error(pc::Machine& machine)
{
    const std::vector<std::string> lines = pc::take_standard_error(machine);
    if (caller_is_on(STDERR_FILENO)) return;
    for (const std::string& line : lines) std::fprintf(stderr, "%s\n", host::cp437_text_to_utf8(line).c_str());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && answered_host_option(argv[1])) return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    const std::map<std::string, std::string> env = host_environment();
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
    if (!check_named_screen(settings)) return 2;
    note_caller_descriptors(lines);
    connections.open_display = [&settings, &lines] { return open_screen(settings, lines); };
    pc::MachinePtr machine = pc::build_machine(settings, std::move(connections));
    g_machine.store(machine.get());
    if (g_signalled) pc::request_termination(*machine);
    const int code = pc::run_program(*machine, ecla::program_main);
    g_machine.store(nullptr);
    pc::close_display(*machine);
    write_standard_error(*machine);
    return code;
}
