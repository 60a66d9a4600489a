// The program's entry point: builds the emulated PC from the ECLA_* settings, binds it to the
// sysop's terminal and the callers' lines, and runs the door on it.
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "app/program.h"
#include "host/line.h"
#include "host/line_setting.h"
#include "host/terminal_display.h"
#include "pc/dos_runtime.h"
#include "pc/machine.h"
#include "pc/serial_hardware.h"
#include "pc/voice_card.h"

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

extern "C" void on_termination_signal(int) { pc::request_termination(); }

// SIGTERM and SIGHUP end the door through its exit chain, like any other end of the call.
void catch_termination_signals()
{
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

bool uses_standard_io(const pc::MachineSettings& settings)
{
    for (const std::string& spec : settings.com)
        if (spec.rfind("stdio", 0) == 0 || spec.rfind("fd:0", 0) == 0 || spec.rfind("fd:1", 0) == 0) return true;
    return false;
}

bool same_terminal(const char* path, int fd)
{
    struct stat a {}, b {};
    return ::stat(path, &a) == 0 && ::fstat(fd, &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

// Binds the sysop's terminal as the local screen and keyboard; false, with a message, when it cannot.
bool attach_screen(pc::Machine& machine, const pc::MachineSettings& settings)
{
    const bool caller_on_stdio = uses_standard_io(settings);
    std::string screen = settings.screen;
    if (screen.empty()) screen = (::isatty(STDOUT_FILENO) && !caller_on_stdio) ? "tty" : "none";
    if (screen == "none") return true;
    const std::string device = screen == "tty" ? "/dev/tty" : screen;
    // Only the sysop's terminal is the local keyboard, never the caller's.
    if (caller_on_stdio && (same_terminal(device.c_str(), STDIN_FILENO) || same_terminal(device.c_str(), STDOUT_FILENO))) {
        std::fprintf(stderr, "ecla: ECLA_SCREEN: %s is the caller's terminal, not the sysop's\n", device.c_str());
        return false;
    }
    std::string error;
    auto display = host::open_terminal_display(screen, error);
    if (!display) {
        std::fprintf(stderr, "ecla: ECLA_SCREEN: %s\n", error.c_str());
        return false;
    }
    machine.set_display(std::move(display));
    return true;
}

// Plugs each configured line into its COM port; listen and pty lines wait here for their caller.
bool attach_lines(pc::Machine& machine, const pc::MachineSettings& settings)
{
    for (std::size_t i = 0; i < settings.com.size(); ++i) {
        const std::string name = "ECLA_COM" + std::to_string(i + 1);
        std::string error;
        const auto setting = host::parse_line_setting(settings.com[i], error);
        if (!setting) {
            std::fprintf(stderr, "ecla: %s: %s\n", name.c_str(), error.c_str());
            return false;
        }
        machine.line_paced[i] = setting->pace;
        machine.lines[i] = host::open_line(settings.com[i], error, name);
        if (!machine.lines[i] && !error.empty()) {
            std::fprintf(stderr, "ecla: %s: %s\n", name.c_str(), error.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const std::map<std::string, std::string> env = host_environment();
    pc::MachineSettings settings;
    if (auto error = pc::MachineSettings::parse(env, settings)) {
        std::fprintf(stderr, "ecla: %s\n", error->c_str());
        return 2;
    }
    pc::Machine machine(settings);
    machine.environment = env;
    // The idle benchmark's reference: the same door polling without giving up its time slice.
    if (const auto it = env.find("ECLA_BENCH_NO_IDLE"); it != env.end() && it->second == "1")
        machine.time_slice_release = false;
    for (int i = 1; i < argc; ++i) machine.parameters.emplace_back(argv[i]);
    pc::install_voice_card(machine);
    catch_termination_signals();
    if (!attach_lines(machine, settings)) return 2;
    pc::install_serial_hardware(machine);
    if (!attach_screen(machine, settings)) return 2;
    const int code = pc::run_program(machine, ecla::program_main);
    if (!machine.runtime_error_text.empty()) std::fprintf(stderr, "%s\n", machine.runtime_error_text.c_str());
    return code;
}
