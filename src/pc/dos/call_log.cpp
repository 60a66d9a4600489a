#include "pc/dos/call_log.h"

#include "pc/machine/call_log_writer.h"
#include "pc/machine/machine.h"

namespace pc {

void set_call_facts(const CallFacts& facts)
{
    CallFacts& kept = machine().dos().program().call_facts;
    const std::optional<int> minutes_left = kept.minutes_left;
    kept = facts;
    if (!kept.minutes_left) kept.minutes_left = minutes_left;
    refresh_fault_log(machine());
}

void set_call_minutes_left(int minutes) { machine().dos().program().call_facts.minutes_left = minutes; }

void set_call_outcome(std::string_view outcome)
{
    Machine& m = machine();
    if (m.dos().program().call_outcome.empty()) m.dos().program().call_outcome = outcome;
}

} // namespace pc
