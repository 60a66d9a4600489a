#include "pc/dos/runtime.h"
#include "pc/machine/build_machine.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "pc/dos/crt.h"
#include "pc/machine/call_log_writer.h"
#include "pc/machine/machine.h"

namespace pc {

namespace {

// The signals the run-time takes over at start: Ctrl-C, Ctrl-Break and the processor faults.
constexpr std::array<int, 6> taken_signals{SIGINT, SIGQUIT, SIGSEGV, SIGFPE, SIGBUS, SIGILL};
std::array<struct sigaction, taken_signals.size()> found_at_start{};

extern "C" void fault_handler(int signal_number)
{
    static const char message[] = "\r\nRuntime error 216: general protection fault.\r\n";
    (void)!::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(signal_number == SIGFPE ? 200 : 216);
}

struct sigaction runtime_action(int signal_number)
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (signal_number == SIGINT || signal_number == SIGQUIT) action.sa_handler = SIG_IGN; // the door keeps running
    else {
        action.sa_handler = fault_handler;
        action.sa_flags = static_cast<int>(SA_RESETHAND);
    }
    return action;
}

void take_over_signals(ProgramState& program)
{
    for (std::size_t i = 0; i < taken_signals.size(); ++i) {
        const struct sigaction action = runtime_action(taken_signals[i]);
        sigaction(taken_signals[i], &action, &found_at_start[i]);
    }
    program.handlers_taken = true;
}

void give_back_signals(ProgramState& program)
{
    if (!program.handlers_taken) return;
    for (std::size_t i = 0; i < taken_signals.size(); ++i) sigaction(taken_signals[i], &found_at_start[i], nullptr);
    program.handlers_taken = false;
}

// Runs the program or one exit procedure: a halt there sets `code`; false when a test PC's
// script ran out.
bool run_step(const std::function<void()>& step, int& code)
{
    try {
        step();
    } catch (const Halt& h) {
        code = h.code;
    } catch (const ScriptEnded&) {
        return false;
    }
    return true;
}

} // namespace

void halt(int code) { throw Halt{code}; }

bool termination_requested() { return machine().termination_requested(); }

void run_error(int code, std::string_view what)
{
    ProgramState& program = machine().dos().program();
    program.runtime_error = code;
    program.runtime_error_text = "Runtime error " + std::to_string(code) + " at 0000:0000.";
    const std::string cause = what.empty() ? "run-time error" : std::string(what);
    program.standard_error.push_back(program.program_name + ": " + cause + " (error " + std::to_string(code) + ")");
    throw Halt{code};
}

ExitProcedure exit_procedure() { return machine().dos().program().exit_procedure; }
void set_exit_procedure(ExitProcedure procedure) { machine().dos().program().exit_procedure = procedure; }

int run_program(Machine& m, const std::function<void()>& program)
{
    MachineScope scope(m);
    ProgramState& state = m.dos().program();
    state.runtime_error = 0;
    state.runtime_error_text.clear();
    state.call_outcome.clear();
    const CallLogClock started;
    take_over_signals(state);
    int code = 0;
    bool script_left = run_step(program, code);
    if (script_left) m.end_program_screen();
    // The exit chain: each procedure puts back the one it saved, until none is left.
    while (script_left && state.exit_procedure) {
        const ExitProcedure p = state.exit_procedure;
        state.exit_procedure = nullptr;
        script_left = run_step(p, code);
    }
    if (script_left) {
        if (!state.runtime_error_text.empty()) crt_write_line(state.runtime_error_text);
        m.sync_display();
        m.hardware().finish_output();
    }
    give_back_signals(state);
    if (!script_left) return script_ended_code;
    append_call_log(m, started);
    return code;
}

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
