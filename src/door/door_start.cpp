#include "door/door_start.h"

#include <algorithm>
#include <array>
#include <string>

#include "call/call_end.h"
#include "call/door_context.h"
#include "console/console.h"
#include "door/door_config.h"
#include "door/drop_files.h"
#include "pc/dos/crt.h"
#include "pc/dos/runtime.h"
#include "pc/dos/standard_error.h"
#include "pc/program_name.h"
#include "serial/com_port_information.h"
#include "serial/handle_take_over.h"
#include "serial/port.h"
#include "serial/uart_driver.h"
#include "util/text_utils.h"
#include "util/video.h"
#include "voice/voice.h"

namespace ecla {

namespace {

// The comparison is exact and case-sensitive, so callers pass text already upper-cased: "/m"
// matches only after upper_string has made it "/M".
bool is_maintenance_switch(std::string_view p)
{
    static constexpr std::array<std::string_view, 12> switches{"/M",         "/LIST",      "/SCAN",       "/DUMP",
                                                               "/SIZEGRAPH", "/UTILGRAPH", "/POLL",       "/SEND",
                                                               "/GET",       "/REQLIST",   "/ATTACHLIST", "/HELP"};
    for (std::string_view s : switches)
        if (s == p) return true;
    return false;
}

void set_local_window() { pc::crt_window(1, 1, 80, ctx.run.screen_rows - 1); }

// The help screen's lines after the empty line that opens it.
constexpr std::array<std::string_view, 10> help_lines{"GATEWARDEN - door routines for ANSI-BBS doors",
                                                      "Written by the ecla developers",
                                                      "",
                                                      "",
                                                      "   GateWarden -=- Command Line options",
                                                      "",
                                                      "            /L - Local mode",
                                                      "            /M - Maintenance (optional)",
                                                      "            /S - Sysop Fast-Logon",
                                                      ""};

void show_help_screen()
{
    pc::crt_clear_screen();
    pc::crt_write_line();
    for (std::string_view line : help_lines) pc::crt_write_line(line);
    note_call_end(CallEnd::help);
    for (std::string_view line : help_lines) {
        // For a line of blanks only, find_first_not_of gives npos; min turns that into the line's
        // length, so the whole line is removed and then skipped. remove_prefix with npos itself
        // would be undefined.
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        if (!line.empty()) note_call_end(CallEnd::help, line);
    }
    pc::halt(0);
}

// A control character typed at a local prompt is not part of a name: a board that shows the
// comment file would stop at a Ctrl-Z in it, as at the end of the file.
bool name_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The local keyboard's line input for a name: edited with BS, ended with Enter, control characters
// and extended keys ignored, cut at the name's length.
Name prompt_name(const char* prompt)
{
    pc::crt_write_line(prompt);
    pc::crt_write(">");
    std::string typed;
    for (;;) {
        const char c = pc::crt_read_key();
        if (c == 0) {
            pc::crt_read_key(); // an extended key's scan code
            continue;
        }
        if (c == '\r') break;
        if (c == '\b') {
            if (!typed.empty()) {
                typed.pop_back();
                pc::crt_write("\b \b");
            }
            continue;
        }
        if (name_control(static_cast<unsigned char>(c)) || typed.size() >= Name::capacity) continue;
        typed.push_back(c);
        pc::crt_write(std::string_view(&c, 1));
    }
    pc::crt_write_line();
    return upper_string(Name(typed));
}

void end_local_call_without_keyboard(const std::string& why);

void local_switch(const pc::Text& first)
{
    const auto node = static_cast<std::uint8_t>(parse_int(first));
    if (node != 0) ctx.call.node_number = node;
    ctx.call.local_mode = true;
    end_local_call_without_keyboard("the command line asks for local mode (" + first.str() + ")");
    pc::crt_clear_screen();
    pc::crt_write_line("Local mode operation enabled.");
    pc::crt_write_line();
    if (first != "/S") {
        ctx.call.user_first_name = prompt_name("Please enter your first name:");
        ctx.call.user_last_name = prompt_name("Please enter your last name:");
    } else {
        ctx.call.user_first_name = ctx.call.sysop_first_name;
        ctx.call.user_last_name = ctx.call.sysop_last_name;
        pc::crt_write_line("Sysop Fast-Logon. Assuming user name of : " + ctx.call.sysop_first_name.str() + " " +
                           ctx.call.sysop_last_name.str());
    }
    ctx.call.graphics_level = 3;
    ctx.call.time_left = 120;
    ctx.call.access_level = 255;
}

// Set through note_local_field while a reader runs and emptied by read_drop_file before the next
// one, so a reason never carries over from an earlier read.
std::string g_local_field;

// The drop-file field that made a call local, for the hints below; empty for a board type whose
// reader gives its own (DORINFO) or that reads no drop file.
std::string local_field()
{
    if (!g_local_field.empty()) return g_local_field;
    switch (ctx.call.bbs_type) {
    case BoardType::pcboard_12: return "PCBOARD.SYS gives the speed as L";
    case BoardType::wwiv: return "CHAIN.TXT line 15 (remote) is 0";
    case BoardType::phoenix: return "INFO.BBS line 5 (local) is TRUE";
    case BoardType::wildcat: return "CALLINFO.BBS line 28 does not say REMOTE";
    case BoardType::pcboard_14:
        return ctx.call.baud_rate == 0 ? "PCBOARD.SYS gives speed 0" : "PCBOARD.SYS gives port 0";
    case BoardType::edit: return "parameter 1 (the port) is 0";
    default: return {};
    }
}

// A drop file that makes the call local leaves a caller on the line waiting for a door that never
// speaks to them: standard error says which field did it.
void hint_local_with_caller()
{
    if (!ctx.call.local_mode) return;
    const std::string field = local_field();
    if (field.empty()) return;
    for (int port = 1; port <= 4; ++port)
        if (uart_carrier(port)) {
            pc::write_standard_error(pc::program_line(field + ", so the call runs local although COM" +
                                                      std::to_string(port) + " has a caller"));
            return;
        }
}

// A local call is taken at the sysop's keyboard; a PC without one (no terminal, a headless door)
// would wait for it in silence while the board, and maybe a caller, wait for the door.
void end_local_call_without_keyboard(const std::string& why)
{
    if (!ctx.call.local_mode || pc::crt_local_keyboard()) return;
    // Without TERM no terminal can be the sysop's screen: the advice names what makes one work.
    const std::string need =
        pc::get_env("TERM").empty()
            ? " (local calls need a terminal whose type TERM gives: for example TERM=xterm-256color)"
            : " (local calls need a terminal: ECLA_SCREEN=tty or a terminal device)";
    const std::string message = why + ", so the call is local, but there is no sysop's screen to take it on" + need;
    pc::crt_write_line(message);
    note_call_end(CallEnd::configuration_error, message);
    pc::halt(0);
}

// Whether the board type's call data comes from a drop file the board wrote (not the command line
// of EDIT, nor ASK's caller).
bool reads_a_drop_file(std::uint8_t type)
{
    switch (type) {
    case BoardType::dorinfo_other:
    case BoardType::quick:
    case BoardType::pcboard_12:
    case BoardType::wwiv:
    case BoardType::phoenix:
    case BoardType::wildcat:
    case BoardType::pcboard_14:
    case BoardType::door32:
    case BoardType::door_sys: return true;
    default: return false;
    }
}

// A line the sysop set for a port carries the caller whatever the drop file says: boards that run
// their doors on standard I/O, a pseudo-terminal or a socket of their own mark the call local in
// every family (DORINFO port 0 or speed 0, CHAIN.TXT line 15, INFO.BBS, CALLINFO.BBS, PCBOARD.SYS,
// DOOR.SYS COM0:, DOOR32.SYS comm type 0). The call is the caller's on the port the file names
// when that port has a line, else on the first port that has one.
void take_the_set_line_over_a_local_mark()
{
    if (!ctx.call.local_mode || !reads_a_drop_file(ctx.call.bbs_type)) return;
    int port = port_has_own_line(ctx.call.com_port) ? ctx.call.com_port : 0;
    for (int p = 1; p <= 4 && port == 0; ++p)
        if (port_has_own_line(p)) port = p;
    if (port == 0) return;
    ctx.call.local_mode = false;
    ctx.call.com_port = static_cast<std::uint8_t>(port);
    g_local_field.clear();
}

// The port a caller taken on standard I/O is plugged into.
constexpr int standard_io_port = 1;

// Under a board, a drop file that says the call is local speaks for the board's side, not for who
// sits at the terminal: the door's standard input and output, when they carry anything and no line
// was set, are the caller's connection (the host declines where the sysop named a screen). The call
// is then the caller's on that line, and the log says why.
void take_standard_io_for_local_call()
{
    if (!ctx.call.local_mode || port_take_over_standard_io(standard_io_port) != HandleTakeOver::plugged_in) return;
    const std::string field = local_field();
    pc::write_standard_error(
        pc::program_line((field.empty() ? std::string("the drop file makes no remote call") : field) +
                         ": the caller is taken on standard I/O (no sysop's screen; ecla --attach reaches the call)"));
    ctx.call.local_mode = false;
    ctx.call.com_port = standard_io_port;
}

void read_drop_file()
{
    g_local_field.clear();
    switch (ctx.call.bbs_type) {
    case BoardType::dorinfo_other:
    case BoardType::quick: read_dorinfo(); break;
    case BoardType::pcboard_12: read_pcboard_sys_12(); break;
    case BoardType::wwiv: read_chain_txt(); break;
    case BoardType::phoenix: read_info_bbs(); break;
    case BoardType::wildcat: read_callinfo_bbs(); break;
    case BoardType::pcboard_14: read_pcboard_sys(); break;
    case BoardType::edit: read_edit_params(); break;
    case BoardType::door32: read_door32_sys(); break;
    case BoardType::door_sys: read_door_sys(); break;
    case BoardType::ask: read_ask_call(); break;
    default: break;
    }
    take_the_set_line_over_a_local_mark();
    take_standard_io_for_local_call();
    hint_local_with_caller();
    if (ctx.call.local_mode) {
        const std::string field = local_field();
        end_local_call_without_keyboard(field.empty() ? "the drop file makes no remote call" : field);
    }
    if (std::int32_t{ctx.call.time_left} > std::int32_t{ctx.call.max_time})
        ctx.call.time_left = static_cast<std::int16_t>(ctx.call.max_time);
    show_com_port_information();
}

// The screen as the configuration sets it: 25 or 43 lines, the door's colours.
void set_up_screen()
{
    ctx.run.screen_rows = 25;
    if (ctx.config.lines43) {
        pc::crt_text_mode(pc::TextModes::co80 + pc::TextModes::font8x8);
        ctx.run.screen_rows = static_cast<std::uint8_t>(pc::crt_screen_rows());
    }
    pc::crt_window(1, 1, 80, ctx.run.screen_rows);
    pc::crt_clear_screen();
    set_local_window();

    local_text_color(ctx.config.fore_color);
    local_text_background(ctx.config.back_color);
    ctx.console.default_fore = ctx.config.fore_color;
    ctx.console.default_back = ctx.config.back_color;
}

// The call from the command line's switch or the drop file; true when the caller is still to be
// asked for a name.
bool read_the_call(const pc::Text& raw_first)
{
    const pc::Text first = upper_string(raw_first);
    const pc::Text second = upper_string(pc::param_str(2));
    const bool local_requested = first == "/L" || first == "/S" || second == "/L" || second == "/S";
    bool ask_caller = false;
    if (pc::param_count() >= 1 && local_requested) local_switch(first);
    else if (!is_maintenance_switch(first)) {
        read_drop_file();
        ask_caller = ctx.call.bbs_type == BoardType::ask;
    }

    if (is_maintenance_switch(first)) {
        ctx.call.local_mode = true;
        ctx.call.user_first_name = "SYSTEM";
        ctx.call.user_last_name = "MAINT";
        ctx.call.time_left = 120;
        ctx.call.graphics_level = 3;
    }
    return ask_caller;
}

// A remote call's port, through the back end the configuration names.
void open_the_port()
{
    if (!ctx.call.local_mode) {
        if (ctx.config.use_fossil) port_use_fossil();
        else port_use_internal();
        port_select(ctx.call.com_port);
        port_set_speed(ctx.call.baud_rate);
        ctx.run.port_opened = true;
    }
    if (ctx.config.use_fossil && !ctx.call.local_mode && !port_state.port_ready) {
        pc::crt_write_line();
        pc::crt_write_line("Fossil was not initialized properly! You should change to INTERNAL");
        pc::crt_write_line("communications routines.");
        pc::delay(1000);
    }
}

} // namespace

void note_local_field(std::string field) { g_local_field = std::move(field); }

void door_start(std::string_view config_name)
{
    const pc::Text config_file(config_name);
    ctx.run.saved_video_mode = static_cast<std::int16_t>(pc::crt_last_mode());

    ctx.run.screen_rows = 25;
    pc::crt_clear_screen();
    set_local_window();
    ctx.call.node_number = 0;
    ctx.console.pending_key = 0;
    ctx.console.stacked_input.clear();
    ctx.run.port_opened = false;

    ctx.run.previous_exit = pc::exit_procedure();
    pc::set_exit_procedure(door_exit);

    ctx.run.door_title = "Gate Warden";
    ctx.console.status_redraw = true;
    ctx.console.filter_on = false;
    ctx.console.filter_shown = false;

    // The options are shown whatever the configuration file holds, or without one.
    const pc::Text raw_first = pc::param_str(1);
    if (raw_first == "?" || raw_first == "/?") show_help_screen();

    read_door_config(config_file);

    set_up_screen();
    ctx.call.start_time = pc::get_time();
    const bool ask_caller = read_the_call(raw_first);
    ctx.call.ansi_on = ctx.call.graphics_level >= 3;
    open_the_port();

    set_foreground(ctx.console.default_fore);
    set_background(ctx.console.default_back);
    ctx.console.line_count = 1;
    ctx.call.time_adjust = 0;
    show_credit_banner();
    if (ctx.call.node_number == 0) ctx.call.node_number = 1;
    if (ask_caller && !ctx.call.local_mode) {
        // The node and line are known while the caller is asked for a name: the sysop's console
        // finds the call already.
        note_call_facts();
        ask_caller_name();
    }

    ctx.call.user_first_name = upper_string(ctx.call.user_first_name);
    ctx.call.user_last_name = upper_string(ctx.call.user_last_name);
    note_call_facts();

    if (ctx.config.sb_enabled) voice_start(0, 64000);
}

void door_exit()
{
    note_call_facts();
    port_deinit_at_exit();
    pc::crt_text_mode(ctx.run.saved_video_mode);
    cursor_show();
    pc::set_exit_procedure(ctx.run.previous_exit);
}

void show_credit_banner()
{
    console_write_line();
    console_write_line("GATEWARDEN door routines v1.0, released 22-Dec-2026");
    console_write_line("Written by the ecla developers");
    console_write_line();
}

} // namespace ecla
