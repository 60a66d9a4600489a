#include "pc/dos/call_log.h"

#include "pc/machine/call_log_writer.h"
#include "pc/machine/machine.h"

namespace pc {

namespace {

// What the call's record uses: the program's state, which keeps what the program said of the call,
// and the machine, whose whole run a fault's log line describes.
struct Parts {
    ProgramState& program;
    const Machine& run;
};

Parts parts()
{
    Machine& m = machine();
    return {m.dos().program(), m};
}

} // namespace

void set_call_facts(const CallFacts& facts)
{
    const Parts p = parts();
    CallFacts& kept = p.program.call_facts;
    const std::optional<int> minutes_left = kept.minutes_left;
    kept = facts;
    if (!kept.minutes_left) kept.minutes_left = minutes_left;
    refresh_fault_log(p.run);
}

void set_call_minutes_left(int minutes) { parts().program.call_facts.minutes_left = minutes; }

void set_call_outcome(std::string_view outcome)
{
    ProgramState& program = parts().program;
    if (program.call_outcome.empty()) program.call_outcome = outcome;
}

} // namespace pc
