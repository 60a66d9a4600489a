#include "pc/machine/build_machine.h"

#include <utility>

#include "pc/machine/machine.h"

namespace pc {

void MachineDeleter::operator()(Machine* machine) const { delete machine; }

MachinePtr build_machine(const MachineSettings& settings, MachineConnections connections)
{
    return MachinePtr(new Machine(settings, std::move(connections)));
}

void request_termination(Machine& machine) { machine.request_termination(); }

std::string runtime_error_report(const Machine& machine) { return machine.dos().program().runtime_error_text; }

std::vector<std::string> take_standard_error(Machine& machine)
{
    return std::exchange(machine.dos().program().standard_error, {});
}

const CallFacts& call_facts(const Machine& machine) { return machine.dos().program().call_facts; }

void close_display(Machine& machine) { machine.host().close_display(); }

} // namespace pc
