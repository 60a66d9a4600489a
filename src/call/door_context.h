#pragma once

#include <array>
#include <cstdint>

#include "pc/dos/byte_string.h"
#include "pc/dos/runtime.h"

namespace ecla {

using Name = pc::ByteString<30>;
using pc::Text;

// Board types: which drop file door start-up reads (`bbs_type`).
namespace BoardType {
inline constexpr std::uint8_t none = 1;          // no drop file
inline constexpr std::uint8_t dorinfo_other = 3; // DORINFOn.DEF, with no configuration word
inline constexpr std::uint8_t pcboard_12 = 4;    // PCBOARD.SYS, the older layout
inline constexpr std::uint8_t wwiv = 5;          // CHAIN.TXT
inline constexpr std::uint8_t quick = 7;         // DORINFOn.DEF
inline constexpr std::uint8_t phoenix = 8;       // INFO.BBS
inline constexpr std::uint8_t wildcat = 9;       // CALLINFO.BBS
inline constexpr std::uint8_t pcboard_14 = 10;   // PCBOARD.SYS
inline constexpr std::uint8_t edit = 11;         // the call data on the command line
inline constexpr std::uint8_t door32 = 12;       // DOOR32.SYS, the caller's handle inherited
inline constexpr std::uint8_t door_sys = 13;     // DOOR.SYS
inline constexpr std::uint8_t ask = 14;          // no drop file: the caller gives their name on the line
} // namespace BoardType

// What the drop file (or the command line) says of the call, filled by door start-up and the
// readers it calls.
struct CallRecord {
    Name user_first_name, user_last_name;
    Name sysop_first_name, sysop_last_name;
    pc::ByteString<70> bbs_name;
    std::uint8_t bbs_type = BoardType::none;
    std::uint8_t com_port = 1;
    std::uint16_t baud_rate = 0;
    bool local_mode = false;
    std::int16_t graphics_level = 0;
    bool ansi_on = false;
    std::uint16_t access_level = 0;
    std::int16_t time_left = 0;
    std::uint16_t max_time = 999;
    std::uint16_t idle_limit = 0; // minutes without a key before the call ends; 0: never
    std::uint8_t node_number = 0;
    std::int16_t time_adjust = 0;
    pc::TimeOfDay start_time;
};

// The door configuration's settings.
struct DoorSettings {
    bool quiet_mode = false;
    bool color_allowed = true;
    bool color1_mode = false;
    bool lines43 = false;
    std::array<std::uint8_t, 16> fore_remap{};
    std::array<std::uint8_t, 8> back_remap{};
    bool use_fossil = true;
    bool filter_allow = false;
    bool status_line_on = true;
    std::uint8_t fore_color = 7, back_color = 0;
    std::uint8_t status_fore = 0, status_back = 7;
    bool sb_enabled = false;
};

// The console's state: colours, input waiting to be read, the filter, the status row.
struct ConsoleState {
    std::uint16_t default_fore = 7, default_back = 0;
    std::int16_t local_fore = 7, local_back = 0;
    std::int16_t line_count = 1;
    char pending_key = 0;
    Text stacked_input;
    bool key_from_remote = false;
    bool caller_byte_held = false; // a caller's byte that arrived in the same pass as a local key
    char held_caller_byte = 0;
    bool filter_on = false;
    bool filter_shown = false;
    bool status_redraw = true;
    // The text segment the status row was last drawn in, read back to skip a run that would write
    // what the row already shows; 0 until the fixed part is drawn.
    std::uint16_t status_segment = 0;
};

// The idle count of the key wait.
struct IdleState {
    bool idle_counting = false;     // the idle count has started (at the first key wait)
    std::uint32_t idle_seconds = 0; // since the last key of either side
    std::uint32_t idle_clock = 0;   // the second of the day idle_seconds was last brought up to
    bool idle_warned = false;       // the caller has had the warning for this idle spell
};

// What door start-up set up and door exit puts back.
struct RunState {
    pc::ByteString<60> door_title;
    std::uint8_t screen_rows = 25;
    std::int16_t saved_video_mode = 3;
    pc::ExitProcedure previous_exit = nullptr;
    bool port_opened = false;
};

// The one record of the call and the door's state around it, shared by every unit of the door.
struct DoorContext {
    CallRecord call;
    DoorSettings config;
    ConsoleState console;
    IdleState idle;
    RunState run;
};

// The record of the current run.
extern DoorContext ctx;

} // namespace ecla
