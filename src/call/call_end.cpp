/*
 * Turns the door's own call record and end reasons into the plain strings and numbers that the
 * call log and standard error take. Data only flows outward here: ctx is read and never changed.
 */
#include "call/call_end.h"

#include <string>

#include "call/door_context.h"
#include "pc/dos/call_log.h"
#include "pc/dos/standard_error.h"
#include "pc/program_name.h"

namespace ecla {

namespace {

const char* outcome_text(CallEnd how)
{
    switch (how) {
    case CallEnd::saved: return "saved";
    case CallEnd::cancelled: return "cancelled";
    case CallEnd::hung_up: return "hung up";
    case CallEnd::time_limit: return "time limit";
    case CallEnd::idle: return "idle";
    case CallEnd::configuration_error: return "configuration error";
    case CallEnd::missing_drop_file: return "missing drop file";
    case CallEnd::voice_failure: return "voice failure";
    case CallEnd::help: return "help";
    }
    return "ended";
}

} // namespace

void note_call_end(CallEnd how, std::string_view message)
{
    // The outcome is set before the test for a message, so an end without one is still recorded.
    pc::set_call_outcome(outcome_text(how));
    if (message.empty()) return;
    std::string text;
    for (const char c : message)
        if (c != '\a') text += c;
    pc::write_standard_error(pc::program_line(text));
}

void note_call_facts()
{
    pc::CallFacts facts;
    facts.node = ctx.call.node_number;
    facts.caller = ctx.call.user_first_name.str();
    if (!ctx.call.user_last_name.empty()) facts.caller += " " + ctx.call.user_last_name.str();
    // A local call reports port 0, though com_port itself may still hold its default of 1.
    facts.port = ctx.call.local_mode ? 0 : ctx.call.com_port;
    pc::set_call_facts(facts);
}

} // namespace ecla
