#include <optional>
#include <string>

#include "call/call_end.h"
#include "door/door_start.h"
#include "door/drop_file_input.h"
#include "door/drop_files.h"
#include "pc/dos/crt.h"
#include "serial/handle_take_over.h"
#include "util/text_utils.h"

namespace ecla {

namespace {

namespace CommType {
inline constexpr std::int32_t local = 0;
inline constexpr std::int32_t serial = 1;
inline constexpr std::int32_t telnet = 2;
} // namespace CommType

// The port an inherited handle is plugged into.
constexpr std::uint8_t handle_port = 1;

// Ends the run before anything reaches a caller: the board's log and the sysop both see why.
[[noreturn]] void handle_failure(const std::string& message)
{
    pc::crt_write_line("\a\a" + message);
    note_call_end(CallEnd::configuration_error, message);
    pc::halt(0);
}

// The handle line as a number; nothing when it holds no number at all (an empty line must not read
// as handle 0, the door's own standard input).
std::optional<std::int32_t> handle_number(std::string_view line)
{
    int error_position = 0;
    const std::int32_t value = parse_int(strip_blanks(line), error_position);
    if (error_position != 0) return std::nullopt;
    return value;
}

void plug_in_handle(std::optional<std::int32_t> handle, bool telnet)
{
    if (!handle) handle_failure("door32.sys: line 2 holds no handle number");
    const std::string number = std::to_string(*handle);
    switch (port_take_over_handle(handle_port, *handle, telnet)) {
    case HandleTakeOver::plugged_in:
    case HandleTakeOver::port_has_line: return;
    case HandleTakeOver::unusable: handle_failure("door32.sys: handle " + number + " is not an open connection");
    case HandleTakeOver::unavailable: handle_failure("door32.sys: the serial port cannot take over handle " + number);
    }
}

// Line 10: a number (0 none, 1 and up ANSI), or the emulation's name as some boards write it.
bool colour_emulation(const pc::Text& line)
{
    const pc::Text word = upper_string(strip_blanks(line));
    if (word == "ANSI") return true;
    if (word == "ASCII") return false;
    return parse_int(line) >= 1;
}

} // namespace

void read_door32_sys()
{
    pc::crt_write_line("Opening file \"door32.sys\"");
    pc::TextFile file;
    open_drop_file(file, "door32.sys", "\a\aError in opening \"door32.sys\"");

    const pc::Text comm_type_line = next_line(file);
    std::int32_t comm_type = parse_int(comm_type_line);
    const std::optional<std::int32_t> handle = handle_number(next_line(file));
    ctx.call.baud_rate = low_16(parse_int(next_line(file)));
    ctx.call.bbs_name = next_line(file);
    skip_lines(file, 1);
    const pc::Text real_name = next_line(file);
    const pc::Text alias = next_line(file);
    ctx.call.access_level = low_16(parse_int(next_line(file)));
    ctx.call.time_left = minutes_field(parse_int(next_line(file)));
    const bool colour = colour_emulation(next_line(file));
    ctx.call.graphics_level = colour ? 3 : 1;
    ctx.call.ansi_on = colour;
    ctx.call.node_number = low_8(parse_int(next_line(file)));
    file.close(pc::IoCheck::on);

    const std::string_view name = strip_blanks(alias).empty() ? strip_blanks(real_name) : strip_blanks(alias);
    const SplitName user = split_name_at_blank(name);
    ctx.call.user_first_name = user.first;
    ctx.call.user_last_name = user.last;

    const std::string read_as = "door32.sys line 1 (comm type) is " + std::string(strip_blanks(comm_type_line));
    if (comm_type != CommType::local && comm_type != CommType::serial && comm_type != CommType::telnet) {
        pc::crt_write_line("door32.sys: comm type " + std::string(strip_blanks(comm_type_line)) +
                           " is not 0, 1 or 2; taken as a local call");
        comm_type = CommType::local;
    }
    // A line the sysop set for COM1 carries the caller whatever the board wrote: boards that run
    // their doors on standard I/O write comm type 0 and a handle that names nothing of the door's.
    if (port_has_own_line(handle_port)) {
        ctx.call.local_mode = false;
        ctx.call.com_port = handle_port;
        return;
    }
    ctx.call.local_mode = comm_type == CommType::local;
    ctx.call.com_port = ctx.call.local_mode ? 0 : handle_port;
    if (ctx.call.local_mode) note_local_field(read_as);
    else plug_in_handle(handle, comm_type == CommType::telnet);
}

} // namespace ecla
