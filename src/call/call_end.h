#pragma once

#include <string_view>

namespace ecla {

// How a run of the door ended, as the call log names it.
enum class CallEnd {
    saved,
    cancelled,
    hung_up,
    time_limit,
    idle,
    configuration_error,
    missing_drop_file,
    voice_failure,
    help
};

// Records how the call ended; a message (the halting message of the local screen) also goes to
// standard error as one line "ecla: message", without its BELs.
void note_call_end(CallEnd how, std::string_view message = {});

// Tells the machine's call log who the call was: node, caller, and the port unless it is local.
void note_call_facts();

} // namespace ecla
