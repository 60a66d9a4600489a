#include "pc/dos/runtime.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pc/dos/runtime_signals.h"
#include "pc/machine/machine.h"

namespace pc {

void halt(int code) { throw Halt{code}; }

bool termination_requested() { return machine().termination_requested(); }

void run_error(int code, std::string_view what)
{
    ProgramState& program = machine().dos().program();
    program.runtime_error = code;
    program.runtime_error_text = "Runtime error " + std::to_string(code) + " at 0000:0000.";
    const std::string cause = what.empty() ? "run-time error" : std::string(what);
    machine().write_standard_error(program.program_name + ": " + cause + " (error " + std::to_string(code) + ")");
    throw Halt{code};
}

ExitProcedure exit_procedure() { return machine().dos().program().exit_procedure; }
void set_exit_procedure(ExitProcedure procedure) { machine().dos().program().exit_procedure = procedure; }

int param_count() { return static_cast<int>(machine().dos().program().parameters.size()); }

Text param_str(int n)
{
    const auto& p = machine().dos().program().parameters;
    if (n < 1 || n > static_cast<int>(p.size())) return {};
    return Text(p[static_cast<std::size_t>(n - 1)]);
}

Text get_env(std::string_view name)
{
    const auto& env = machine().dos().program().environment;
    auto it = env.find(std::string(name));
    return it == env.end() ? Text{} : Text(it->second);
}

TimeOfDay get_time() { return machine().host().time_of_day(); }

void delay(unsigned milliseconds)
{
    Machine& m = machine();
    m.sync_display();
    if (m.host().manual_clock()) {
        m.host().advance_clock(milliseconds);
        return;
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(milliseconds);
    for (auto now = clock::now(); now < deadline; now = clock::now()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        m.wait_for_event(static_cast<int>(left), WakeOn::interrupts);
    }
}

int exec(std::string_view program, std::string_view command_line)
{
    Machine& m = machine();
    if (program.empty()) return 2;
    const std::string path(program);
    const std::string args(command_line);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return 8;
    const std::optional<int> shell_terminal = m.host().display() ? m.host().display()->shell_terminal() : -1;
    if (!shell_terminal) return 8;
    // The shell keeps the terminal even when the console that lent it goes while the shell starts.
    const int terminal = *shell_terminal >= 0 ? ::fcntl(*shell_terminal, F_DUPFD_CLOEXEC, 0) : -1;
    if (*shell_terminal >= 0 && terminal < 0) return 8;
    if (m.host().display()) m.host().display()->suspend();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        // A console's terminal is the shell's whole world; the shell, in a session of its own, never
        // competes with the console for it as a controlling terminal.
        if (terminal >= 0) {
            ::setsid();
            for (int fd = 0; fd < 3; ++fd)
                if (::dup2(terminal, fd) < 0) ::_exit(127);
        }
        if (args.empty()) ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        else ::execl(path.c_str(), path.c_str(), args.c_str(), static_cast<char*>(nullptr));
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    if (terminal >= 0) ::close(terminal);
    int result = 0;
    if (child < 0) {
        result = 8;
    } else {
        int error = 0;
        ssize_t n;
        do n = ::read(report[0], &error, sizeof error);
        while (n < 0 && errno == EINTR);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        if (n == static_cast<ssize_t>(sizeof error)) result = 2;
    }
    ::close(report[0]);
    if (m.host().display()) m.host().display()->resume();
    return result;
}

void swap_vectors()
{
    ProgramState& program = machine().dos().program();
    if (program.handlers_taken) give_back_signals(program);
    else take_over_signals(program);
}

} // namespace pc
