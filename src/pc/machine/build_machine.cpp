#include "pc/machine/build_machine.h"

#include <utility>

#include "pc/hardware/serial_hardware.h"
#include "pc/hardware/voice_card.h"
#include "pc/machine/machine.h"

namespace pc {

void MachineDeleter::operator()(Machine* machine) const { delete machine; }

MachinePtr build_machine(const MachineSettings& settings, MachineConnections connections)
{
    MachinePtr m(new Machine(settings));
    m->environment = std::move(connections.environment);
    m->parameters = std::move(connections.parameters);
    m->time_slice_release = connections.time_slice_release;
    install_voice_card(*m);
    m->lines = connections.lines;
    m->line_paced = connections.paced;
    install_serial_hardware(*m);
    if (connections.display) m->set_display(std::move(connections.display));
    return m;
}

void request_termination(Machine& machine) { machine.request_termination(); }

std::string runtime_error_report(const Machine& machine) { return machine.runtime_error_text; }

std::vector<std::string> take_standard_error(Machine& machine) { return std::exchange(machine.standard_error, {}); }

void close_display(Machine& machine) { machine.set_display(nullptr); }

} // namespace pc
