#include "door/call_end.h"
#include "door/door_config.h"

#include <cstdint>
#include <string>

#include "door/door_context.h"
#include "pc/dos/crt.h"
#include "pc/dos/runtime.h"
#include "pc/dos/text_file.h"
#include "util/file_test.h"
#include "util/text_utils.h"

namespace ecla {

namespace {

std::string_view skip_blanks(std::string_view s)
{
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
}

std::string_view skip_word(std::string_view s)
{
    while (!s.empty() && s.front() != ' ') s.remove_prefix(1);
    return skip_blanks(s);
}

void set_defaults()
{
    ctx.quiet_mode = false;
    ctx.com_port = 1;
    ctx.color_allowed = true;
    ctx.sysop_first_name = "NORDO";
    ctx.sysop_last_name = "VELTA";
    ctx.bbs_name = "The Not-Yet-Named bbs";
    ctx.bbs_type = 1;
    ctx.status_line_on = true;
    ctx.max_time = 999;
    ctx.use_fossil = true;
    ctx.status_fore = 0;
    ctx.status_back = 7;
    ctx.fore_color = 7;
    ctx.back_color = 0;
    ctx.filter_allow = false;
    ctx.color1_mode = false;
    ctx.lines43 = false;
    ctx.sb_enabled = false;
    for (std::size_t i = 0; i < ctx.fore_remap.size(); ++i) ctx.fore_remap[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < ctx.back_remap.size(); ++i) ctx.back_remap[i] = static_cast<std::uint8_t>(i);
}

bool board_type(std::string_view word, std::uint8_t& type)
{
    struct Board {
        std::string_view word;
        std::uint8_t type;
    };
    static constexpr Board boards[] = {{"EDIT", 11}, {"PCB14", 10}, {"PCB12", 4}, {"WWIV", 5},
                                       {"QUICK", 7}, {"RBBS", 7},   {"PHOENIX", 8}, {"WILDCAT", 9}};
    for (const Board& b : boards)
        if (b.word == word) {
            type = b.type;
            return true;
        }
    return false;
}

std::uint8_t low8(std::int32_t v) { return static_cast<std::uint8_t>(v); }

void apply_line(const pc::Text& line)
{
    const pc::Text keyword = config_word(line, 1);
    const pc::Text value = config_word(line, 2);
    const pc::Text second = config_word(line, 3);
    const std::int32_t number = parse_int(value);
    const std::string_view k = keyword;
    if (k == "QUIET") ctx.quiet_mode = true;
    else if (k == "FORCECOM" || k == "COMPORT") ctx.com_port = low8(number);
    else if (k == "COLOR") ctx.color_allowed = true;
    else if (k == "MONO") ctx.color_allowed = false;
    else if (k == "SYSOPFIRST") ctx.sysop_first_name = value;
    else if (k == "SYSOPLAST") ctx.sysop_last_name = value;
    else if (k == "BBSNAME") ctx.bbs_name = value;
    else if (k == "BBSTYPE") {
        if (!board_type(value, ctx.bbs_type)) config_error(line);
    } else if (k == "STATUS") {
        if (value == "ON") ctx.status_line_on = true;
        else if (value == "OFF") ctx.status_line_on = false;
        else config_error(line);
    } else if (k == "MAXTIME") ctx.max_time = static_cast<std::uint16_t>(number);
    else if (k == "INTERNAL") ctx.use_fossil = false;
    else if (k == "STARFORE") ctx.status_fore = low8(number);
    else if (k == "STATBACK") ctx.status_back = low8(number);
    else if (k == "FOREGROUND") ctx.fore_color = low8(number);
    else if (k == "BACKGROUND") ctx.back_color = low8(number);
    else if (k == "FILTERALLOW") ctx.filter_allow = true;
    else if (k == "COLOR1") ctx.color1_mode = true;
    else if (k == "43LINE") ctx.lines43 = true;
    else if (k == "REMAPFORE" || k == "REMAPBACK") {
        const std::int32_t b = parse_int(second);
        const std::int32_t top = k == "REMAPFORE" ? 15 : 7;
        if (number < 0 || number > top || b < 0 || b > top) return;
        if (k == "REMAPFORE") ctx.fore_remap[static_cast<std::size_t>(number)] = low8(b);
        else ctx.back_remap[static_cast<std::size_t>(number)] = low8(b);
    } else if (k == "SOUNDBLASTER") ctx.sb_enabled = true;
}

} // namespace

pc::Text config_word(std::string_view line, int n)
{
    std::string_view rest = skip_blanks(line);
    if (n >= 2) rest = skip_word(rest);
    if (n >= 3) rest = skip_word(rest);
    const std::size_t end = rest.find(' ');
    return upper_string(rest.substr(0, end));
}

int config_word_count(std::string_view line)
{
    if (!line.empty() && line[0] == ';') return 0;
    if (line.size() >= 2 && line[1] == ';') return 0;
    int count = 0;
    for (int n = 1; n <= 3; ++n)
        if (!config_word(line, n).empty()) ++count;
    return count;
}

void config_error(std::string_view line)
{
    pc::crt_write_line("\a\a\a\a\a");
    pc::crt_write_line("Invalid Parameter, " + std::string(line));
    pc::crt_write_line("\a\a\a\a\a");
    note_call_end(CallEnd::configuration_error, "Invalid Parameter, " + std::string(line));
    pc::delay(2000);
    pc::halt(0);
}

void read_door_config(std::string_view name)
{
    set_defaults();
    if (!file_exists(name)) {
        pc::crt_write_line("\a\a\aConfiguration file, " + std::string(name) + ", is missing!\a\a\a");
        note_call_end(CallEnd::configuration_error, "Configuration file, " + std::string(name) + ", is missing!");
        pc::delay(2000);
        pc::halt(0);
    }
    pc::TextFile file;
    file.assign(name);
    file.reset();
    while (!file.eof()) {
        pc::Text line;
        file.read_line(line);
        if (config_word_count(line) == 0) continue;
        apply_line(line);
    }
    file.close();
}

} // namespace ecla
