#include <string>
#include <vector>

#include "door/door_start.h"
#include "door/drop_file_input.h"
#include "door/drop_files.h"
#include "pc/dos/crt.h"
#include "util/text_utils.h"

namespace ecla {

namespace {

// The speed text of a DORINFO speed line: what comes before the character that precedes "BAUD";
// a line that is only a number, as today's boards write it, is that number.
std::string_view speed_text(std::string_view upper_line)
{
    const std::size_t at = upper_line.find("BAUD");
    if (at == std::string_view::npos) {
        const std::string_view bare = strip_blanks(upper_line);
        const bool number = !bare.empty() && bare.find_first_not_of("0123456789") == std::string_view::npos;
        return number ? bare : std::string_view{};
    }
    if (at < 2) return {};
    std::string_view text = upper_line.substr(0, at - 1);
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

// Boards name the files of nodes 10 to 35 by a letter (DORINFOA.DEF for node 10); that name is
// looked for when the numbered one is not there. Empty for any other node.
std::string letter_name(const pc::Text& parameter)
{
    int error_position = 0;
    const std::int32_t node = parse_int(parameter.str(), error_position);
    if (error_position != 0 || node < 10 || node > 35) return {};
    return std::string("DORINFO") + static_cast<char>('A' + (node - 10)) + ".DEF";
}

std::int32_t stripped_number(pc::TextFile& file) { return parse_int(strip_blanks(next_line(file))); }

} // namespace

void read_dorinfo()
{
    ctx.call.access_level = 0;
    const pc::Text parameter = pc::param_str(1);
    ctx.call.node_number = low_8(parse_int(parameter));

    pc::TextFile file;
    const std::string numbered = "DORINFO" + parameter.str() + ".DEF";
    const std::string letter = letter_name(parameter);
    const std::string failure = "\a\aCan't open " + numbered + (letter.empty() ? "" : " or " + letter) + "\a\a";
    // The node goes into the file's name: one that would lead out of the drop directory names no node.
    if (names_a_path(parameter))
        refuse_drop_file(failure, "The node \"" + parameter.str() + "\" holds a path (/, \\ or ..): not looked for");
    std::vector<std::string> names{numbered};
    if (!letter.empty()) names.push_back(letter);
    const std::string name = open_first_drop_file(file, names, failure);
    ctx.call.local_mode = false;

    skip_lines(file, 3);
    const pc::Text port_line = next_line(file);
    ctx.call.com_port = fourth_character_number(port_line);
    if (ctx.call.com_port == 0) {
        ctx.call.local_mode = true;
        note_local_field(name + " line 4 is \"" + std::string(strip_blanks(port_line)) + "\"");
    }

    const pc::Text raw_speed_line = next_line(file);
    const pc::Text speed_line = upper_string(raw_speed_line);
    const std::string_view speed = speed_text(speed_line);
    ctx.call.baud_rate = low_16(parse_int(speed));
    if (speed == "LOCA" || speed == "LOCAL" || ctx.call.baud_rate == 0) {
        if (!ctx.call.local_mode) note_local_field(name + " line 5 is \"" + raw_speed_line.str() + "\"");
        ctx.call.local_mode = true;
    }

    skip_lines(file, 1);
    file.read_line(ctx.call.user_first_name, pc::IoCheck::on);
    file.read_line(ctx.call.user_last_name, pc::IoCheck::on);
    skip_lines(file, 1);

    const std::int64_t graphics = stripped_number(file);
    ctx.call.graphics_level = low_16_signed(graphics + 1 + (ctx.config.color1_mode ? 1 : 0));
    ctx.call.access_level = low_16(stripped_number(file));
    ctx.call.time_left = minutes_field(stripped_number(file));
    file.close(pc::IoCheck::on);

    ctx.call.user_first_name = upper_string(ctx.call.user_first_name);
    ctx.call.user_last_name = upper_string(ctx.call.user_last_name);
}

} // namespace ecla
