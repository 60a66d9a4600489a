#pragma once

#include <string_view>

#include "call/door_context.h"

namespace ecla {

// The drop-file readers door start-up chooses by bbs_type. Each fills the call fields it knows
// in ctx, or halts with its own message when its file cannot be opened.
void read_dorinfo();
void read_chain_txt();
void read_info_bbs();
void read_callinfo_bbs();
void read_pcboard_sys();
void read_pcboard_sys_12();
void read_edit_params();
void read_door32_sys();
void read_door_sys();
// ASK: the call data of a door that a connection starts with no board in front: the node from
// parameter 1, the configured port, MAXTIME minutes; the caller's name is asked once the port is open.
void read_ask_call();
// Asks the caller on the line, and the sysop's screen with them, for their first and last name.
void ask_caller_name();

struct SplitName {
    Name first, last;
};
SplitName split_name_at_blank(std::string_view line);
SplitName split_name_drop_blanks(std::string_view line);

// The whole part of a Microsoft Binary Format single (b0..b3 in file order).
double mbf_single_to_real(const unsigned char bytes[4]);

} // namespace ecla
