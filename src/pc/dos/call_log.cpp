#include "pc/dos/call_log.h"

#include "pc/machine/machine.h"

namespace pc {

void set_call_facts(const CallFacts& facts) { machine().program().call_facts = facts; }

void set_call_outcome(std::string_view outcome)
{
    Machine& m = machine();
    if (m.program().call_outcome.empty()) m.program().call_outcome = outcome;
}

} // namespace pc
