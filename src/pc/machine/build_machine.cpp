#include "pc/machine/build_machine.h"

#include <utility>

#include "pc/dos/crt.h"
#include "pc/dos/runtime.h"
#include "pc/dos/runtime_signals.h"
#include "pc/machine/call_log_writer.h"
#include "pc/machine/machine.h"
#include "pc/program_name.h"

namespace pc {

namespace {

// Runs the program or one exit procedure: a halt there sets `code`; false when a test PC's
// script ran out.
bool run_step(const std::function<void()>& step, int& code)
{
    try {
        step();
    } catch (const Halt& h) {
        // A later Halt replaces the code, so an exit procedure that halts with 3 changes the
        // result to 3, while one that returns leaves it alone.
        code = h.code;
    } catch (const ScriptEnded&) {
        return false;
    }
    return true;
}

} // namespace

// Deleted here because the header only declares Machine, and delete needs the complete type.
void MachineDeleter::operator()(Machine* machine) const { delete machine; }

MachinePtr build_machine(const MachineSettings& settings, MachineConnections connections)
{
    return MachinePtr(new Machine(settings, std::move(connections)));
}

int run_program(Machine& m, const std::function<void()>& program)
{
    MachineScope scope(m);
    ProgramState& state = m.dos().program();
    state.runtime_error = 0;
    state.runtime_error_text.clear();
    state.call_outcome.clear();
    const CallLogClock started;
    take_over_signals(state);
    prepare_fault_log(m, started);
    int code = 0;
    bool script_left = run_step(program, code);
    if (script_left) {
        // The program's last screen shows, and the display learns that the program's own part is over.
        m.events().sync_display();
        if (Display* display = m.screen().display()) display->program_ended();
    }
    // The exit chain: each procedure puts back the one it saved, until none is left.
    while (script_left && state.exit_procedure) {
        const ExitProcedure p = state.exit_procedure;
        state.exit_procedure = nullptr;
        script_left = run_step(p, code);
    }
    if (script_left) {
        if (!state.runtime_error_text.empty()) crt_write_line(state.runtime_error_text);
        m.events().sync_display();
        m.hardware().finish_output();
    }
    give_back_signals(state);
    close_fault_log();
    if (!script_left) return script_ended_code;
    // A run ended on request says so on standard error, so its log line has it too.
    if (m.termination().requested())
        if (const std::string reason = m.termination().reason(); !reason.empty())
            m.dos().write_standard_error(program_line(state.program_name, reason));
    append_call_log(m, started);
    return code;
}

void wake_for_termination(Machine& machine) { machine.events().wake_main_line(); }

void wait_for_readable(Machine& machine, int fd, int milliseconds)
{
    machine.events().wait_for_descriptor(fd, POLLIN, milliseconds);
}

std::vector<std::string> take_standard_error(Machine& machine) { return machine.dos().take_standard_error(); }

const CallFacts& call_facts(const Machine& machine) { return machine.dos().program().call_facts; }

Frame video_frame(Machine& machine) { return machine.screen().frame(); }

void close_display(Machine& machine) { machine.screen().close(); }

} // namespace pc
