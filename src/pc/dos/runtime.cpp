#include "pc/dos/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

#include "pc/dos/runtime_signals.h"
#include "pc/machine/machine.h"
#include "pc/program_name.h"

namespace pc {

namespace {

// What the run-time services use: DOS's state for the program (its parameters, environment, exit
// chain, run-time error and standard error), the clock, the machine's wait (a delay, a shell and
// the handshake of the sysop's screen around it), the sysop's screen and the termination request.
struct Parts {
    DosState& dos;
    MachineClock& clock;
    EventLoop& events;
    SysopScreen& screen;
    TerminationRequest& termination;
};

Parts parts()
{
    Machine& m = machine();
    return {m.dos(), m.clock(), m.events(), m.screen(), m.termination()};
}

ProgramState& program_state() { return parts().dos.program(); }

} // namespace

void halt(int code) { throw Halt{code}; }

bool termination_requested() { return parts().termination.requested(); }

void run_error(int code, std::string_view what)
{
    DosState& dos = parts().dos;
    ProgramState& program = dos.program();
    program.runtime_error = code;
    program.runtime_error_text = "Runtime error " + std::to_string(code) + " at 0000:0000.";
    const std::string cause = what.empty() ? "run-time error" : std::string(what);
    dos.write_standard_error(program_line(program.program_name, cause + " (error " + std::to_string(code) + ")"));
    throw Halt{code};
}

ExitProcedure exit_procedure() { return program_state().exit_procedure; }
void set_exit_procedure(ExitProcedure procedure) { program_state().exit_procedure = procedure; }

int param_count() { return static_cast<int>(program_state().parameters.size()); }

Text param_str(int n)
{
    const auto& p = program_state().parameters;
    if (n < 1 || n > static_cast<int>(p.size())) return {};
    return Text(p[static_cast<std::size_t>(n - 1)]);
}

Text get_env(std::string_view name)
{
    const auto& env = program_state().environment;
    auto it = env.find(std::string(name));
    return it == env.end() ? Text{} : Text(it->second);
}

TimeOfDay get_time() { return parts().clock.time_of_day(); }

void delay(unsigned milliseconds)
{
    const Parts p = parts();
    p.events.sync_display();
    if (p.clock.manual()) {
        p.clock.advance(milliseconds);
        return;
    }
    // Measured on the machine's clock of elapsed time, as every deadline of its waits is.
    const std::int64_t deadline = p.clock.elapsed_us() + std::int64_t{milliseconds} * 1000;
    for (std::int64_t now = p.clock.elapsed_us(); now < deadline; now = p.clock.elapsed_us())
        p.events.wait_for_event(static_cast<int>((deadline - now + 999) / 1000), WakeOn::interrupts);
}

namespace {

// How long a shell told to hang up (SIGHUP) has to go before it is killed.
constexpr int shell_hang_up_grace_ms = 1000;

// The signals whose disposition the shell gets as a terminal's program has them. The door ignores
// Ctrl-C, Ctrl-Break and broken pipes and catches the termination signals; none of that is the
// shell's.
constexpr std::array<int, 5> shell_default_signals{SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP};

// Sends `signal_number` to the shell: to its process group when it has one of its own (a shell in
// a session of its own, or one with job control), to the shell alone when it shares the door's.
void signal_shell(pid_t shell, int signal_number)
{
    if (::getpgid(shell) == shell) ::kill(-shell, signal_number);
    else ::kill(shell, signal_number);
}

bool reaped(pid_t shell)
{
    int status = 0;
    pid_t got;
    do got = ::waitpid(shell, &status, 0);
    while (got < 0 && errno == EINTR);
    return got == shell || errno == ECHILD;
}

// Waits until `shell` has ended and reaps it; false, with the shell still running, when the program
// is asked to end first. `pidfd` (the shell's, or -1) is watched in the machine's wait.
bool wait_for_shell(const Parts& p, pid_t shell, int pidfd)
{
    if (pidfd < 0) {
        // Without a pidfd: the termination signal interrupts the wait.
        int status = 0;
        for (;;) {
            if (p.termination.requested()) return false;
            if (::waitpid(shell, &status, 0) == shell || errno != EINTR) return true;
        }
    }
    // The machine's wait serves the sysop's console meanwhile and returns on the request to end.
    for (;;) {
        if (p.termination.requested()) return false;
        pollfd ended{pidfd, POLLIN, 0};
        if (p.events.wait_beside_program(std::span<pollfd>(&ended, 1), -1) > 0) return reaped(shell);
    }
}

// The program is asked to end while its shell runs: the shell is hung up as a terminal's line would
// hang it up, and killed when it is still there after the grace; either way it is reaped.
void hang_up_shell(const Parts& p, pid_t shell, int pidfd)
{
    signal_shell(shell, SIGHUP);
    signal_shell(shell, SIGCONT); // a stopped shell acts on its hang-up
    bool gone = false;
    if (pidfd >= 0) {
        // The host's time, whatever clock the program has: the shell runs on it.
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::chrono::milliseconds(shell_hang_up_grace_ms);
        for (auto now = clock::now(); !gone && now < deadline; now = clock::now()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd ended{pidfd, POLLIN, 0};
            gone = p.events.wait_beside_program(std::span<pollfd>(&ended, 1), static_cast<int>(left)) > 0;
        }
    }
    if (!gone) signal_shell(shell, SIGKILL);
    reaped(shell);
}

} // namespace

int exec(std::string_view program, std::string_view command_line)
{
    const Parts p = parts();
    if (program.empty()) return 2;
    const std::string path(program);
    const std::string args(command_line);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return 8;
    p.events.prepare_shell_display();
    const std::optional<int> shell_terminal = p.screen.display() ? p.screen.display()->shell_terminal() : -1;
    if (!shell_terminal) return 8;
    // The shell keeps the terminal even when the console that lent it goes while the shell starts.
    const int terminal = *shell_terminal >= 0 ? ::fcntl(*shell_terminal, F_DUPFD_CLOEXEC, 0) : -1;
    if (*shell_terminal >= 0 && terminal < 0) return 8;
    p.events.suspend_display();
    // Until the child has the shell's dispositions, a signal meant for the door waits: the door's
    // handlers must never run in the child.
    sigset_t held, found_mask;
    sigemptyset(&held);
    for (const int signal_number : shell_default_signals) sigaddset(&held, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &held, &found_mask);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        struct sigaction terminal_default {};
        terminal_default.sa_handler = SIG_DFL;
        sigemptyset(&terminal_default.sa_mask);
        for (const int signal_number : shell_default_signals) ::sigaction(signal_number, &terminal_default, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A terminal of its own is the shell's whole world: in a session of its own, the shell has
        // it as its controlling terminal where it can (a console's terminal is one nobody else
        // has), so that Ctrl-C, Ctrl-Z and a hang-up reach it as at a login. The door's own
        // controlling terminal (the sysop's screen as "tty") stays the shell's, with job control,
        // as from a shell.
        if (terminal >= 0) {
            if (::tcgetsid(terminal) != ::getsid(0)) {
                ::setsid();
                (void)::ioctl(terminal, TIOCSCTTY, 0);
            }
            for (int fd = 0; fd < 3; ++fd)
                if (::dup2(terminal, fd) < 0) ::_exit(127);
        }
        if (args.empty()) ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        else ::execl(path.c_str(), path.c_str(), args.c_str(), static_cast<char*>(nullptr));
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::pthread_sigmask(SIG_SETMASK, &found_mask, nullptr);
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
        if (n == static_cast<ssize_t>(sizeof error)) result = 2;
        // The shell's wait is one of the program's waits: a request to end ends it, and the
        // program ends at its next wait, through its exit chain.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        if (!wait_for_shell(p, child, pidfd)) hang_up_shell(p, child, pidfd);
        if (pidfd >= 0) ::close(pidfd);
    }
    ::close(report[0]);
    if (p.screen.display()) p.screen.display()->resume();
    return result;
}

void swap_vectors()
{
    ProgramState& state = program_state();
    if (state.handlers_taken) give_back_signals(state);
    else take_over_signals(state);
}

} // namespace pc
