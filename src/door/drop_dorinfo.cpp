/*
 * Reads the DORINFO file whose name carries the first parameter, which also supplies the node
 * number. Both the port line and the speed line can make the call local; the first to do so is the
 * one noted for start-up's messages. ansi_on isn't set here, as door_start derives it from
 * graphics_level.
 */
#include <string>

#include "door/door_start.h"
#include "door/drop_file_input.h"
#include "door/drop_files.h"
#include "pc/dos/crt.h"
#include "pc/dos/standard_error.h"
#include "serial/uart_driver.h"
#include "util/text_utils.h"

namespace ecla {

namespace {

// The speed text of a DORINFO speed line: what comes before the character that precedes "BAUD".
bool speed_line_has_baud(const pc::Text& line) { return upper_string(line).str().find("BAUD") != std::string::npos; }

// "38400 BAUD" has "BAUD" at 6, so the first five characters, "38400", are returned. Below 2 there
// is no room for a speed and its separator, and at 0 the subtraction would wrap. The result points
// into the caller's text, which must outlive it.
std::string_view speed_text(std::string_view upper_line)
{
    const std::size_t at = upper_line.find("BAUD");
    if (at == std::string_view::npos || at < 2) return {};
    std::string_view text = upper_line.substr(0, at - 1);
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

// A board that wrote its speed line wrongly leaves a caller waiting on a line the door never opens:
// standard error says which field made the call local.
void hint_local_with_caller(const std::string& file_name, const pc::Text& line, std::string_view speed)
{
    if (!uart_carrier(ctx.com_port)) return;
    std::string reason;
    if (speed_line_has_baud(line)) reason = speed.empty() ? "gives no speed" : "gives speed " + std::string(speed);
    else reason = "lacks \"BAUD\" (for example \"38400 BAUD\")";
    // Replaces the reason chosen above, which for "LOCAL BAUD" would have been "gives speed
    // LOCAL".
    if (speed == "LOCA" || speed == "LOCAL") reason = "says LOCAL";
    pc::write_standard_error("ecla: " + file_name + " line 5 \"" + line.str() + "\" " + reason +
                             ", so the call runs local although COM" + std::to_string(ctx.com_port) + " has a caller");
}

std::int32_t stripped_number(pc::TextFile& file) { return parse_int(strip_blanks(next_line(file))); }

} // namespace

void read_dorinfo()
{
    ctx.access_level = 0;
    const pc::Text parameter = pc::param_str(1);
    ctx.node_number = low_8(parse_int(parameter));

    pc::TextFile file;
    const std::string name = "DORINFO" + parameter.str() + ".DEF";
    const std::string failure = "\a\aCan't open DORINFO" + parameter.str() + ".DEF\a\a";
    // The node goes into the file's name: one that would lead out of the drop directory names no node.
    if (names_a_path(parameter))
        refuse_drop_file(failure, "The node \"" + parameter.str() + "\" holds a path (/, \\ or ..): not looked for");
    open_drop_file(file, name, failure);
    // Cleared first because the port and speed checks below only ever set it to true.
    ctx.local_mode = false;

    skip_lines(file, 3);
    const pc::Text port_line = next_line(file);
    ctx.com_port = fourth_character_number(port_line);
    if (ctx.com_port == 0) {
        ctx.local_mode = true;
        note_local_field(name + " line 4 is \"" + std::string(strip_blanks(port_line)) + "\"");
    }

    const pc::Text raw_speed_line = next_line(file);
    const pc::Text speed_line = upper_string(raw_speed_line);
    const std::string_view speed = speed_text(speed_line);
    ctx.baud_rate = low_16(parse_int(speed));
    // A line without "BAUD" yields an empty speed, so a badly written speed line ends up local as
    // well.
    if (speed == "LOCA" || speed == "LOCAL" || ctx.baud_rate == 0) {
        if (!ctx.local_mode) {
            hint_local_with_caller(name, raw_speed_line, speed);
            note_local_field(name + " line 5 is \"" + raw_speed_line.str() + "\"");
        }
        ctx.local_mode = true;
    }

    skip_lines(file, 1);
    file.read_line(ctx.user_first_name, pc::IoCheck::on);
    file.read_line(ctx.user_last_name, pc::IoCheck::on);
    skip_lines(file, 1);

    const std::int64_t graphics = stripped_number(file);
    // File values 0, 1 and 2 become levels 1, 2 and 3, or 2, 3 and 4 with color1_mode. Since ANSI
    // starts at level 3, that setting gives it to callers whose file says 1.
    ctx.graphics_level = low_16_signed(graphics + 1 + (ctx.color1_mode ? 1 : 0));
    ctx.access_level = low_16(stripped_number(file));
    ctx.time_left = minutes_field(stripped_number(file));
    file.close(pc::IoCheck::on);

    ctx.user_first_name = upper_string(ctx.user_first_name);
    ctx.user_last_name = upper_string(ctx.user_last_name);
}

} // namespace ecla
