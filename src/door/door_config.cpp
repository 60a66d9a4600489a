/*
 * Fills the settings in ctx from a text file of keyword lines. Every setting first gets its
 * default, then each line that is not blank or a comment is split into up to three upper-cased
 * words and applied, so a later line overrides an earlier one. A bad board type or status value,
 * or a file that cannot be opened, is shown on the local screen, noted as the reason for the
 * call's end, and halts the door.
 */
#include "door/door_config.h"
#include "call/call_end.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "call/door_context.h"
#include "pc/dos/crt.h"
#include "pc/dos/runtime.h"
#include "pc/dos/text_file.h"
#include "util/file_exists.h"
#include "util/text_utils.h"

namespace ecla {

namespace {

// Drops the word at the front and the blanks after it; the result is empty when no word follows.
std::string_view skip_word(std::string_view s)
{
    while (!s.empty() && s.front() != ' ') s.remove_prefix(1);
    return skip_blanks(s);
}

void set_defaults()
{
    ctx.config.quiet_mode = false;
    ctx.call.com_port = 1;
    ctx.config.color_allowed = true;
    ctx.call.sysop_first_name = "NORDO";
    ctx.call.sysop_last_name = "VELTA";
    ctx.call.bbs_name = "The Not-Yet-Named bbs";
    ctx.call.bbs_type = BoardType::none;
    ctx.config.status_line_on = true;
    ctx.call.max_time = 999;
    ctx.call.idle_limit = 0;
    ctx.config.use_fossil = true;
    ctx.config.status_fore = 0;
    ctx.config.status_back = 7;
    ctx.config.fore_color = 7;
    ctx.config.back_color = 0;
    ctx.config.filter_allow = false;
    ctx.config.color1_mode = false;
    ctx.config.lines43 = false;
    ctx.config.sb_enabled = false;
    // Each colour maps to itself until a REMAPFORE or REMAPBACK line changes its entry.
    for (std::size_t i = 0; i < ctx.config.fore_remap.size(); ++i)
        ctx.config.fore_remap[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < ctx.config.back_remap.size(); ++i)
        ctx.config.back_remap[i] = static_cast<std::uint8_t>(i);
}

// The match is exact and relies on config_word having upper-cased the word. When no entry fits,
// type keeps its value and the caller reports the line.
bool board_type(std::string_view word, std::uint8_t& type)
{
    struct Board {
        std::string_view word;
        std::uint8_t type;
    };
    static constexpr Board boards[] = {
        {"EDIT", BoardType::edit},        {"PCB14", BoardType::pcboard_14}, {"PCB12", BoardType::pcboard_12},
        {"WWIV", BoardType::wwiv},        {"QUICK", BoardType::quick},      {"RBBS", BoardType::quick},
        {"PHOENIX", BoardType::phoenix},  {"WILDCAT", BoardType::wildcat},  {"DOOR32", BoardType::door32},
        {"DOORSYS", BoardType::door_sys}, {"ASK", BoardType::ask}};
    for (const Board& b : boards)
        if (b.word == word) {
            type = b.type;
            return true;
        }
    return false;
}

// A cap in minutes: no more than the signed 16-bit time can hold, so a cap never turns negative.
std::uint16_t minutes_cap(std::int32_t v)
{
    // 40000 is above 32767 and becomes 32767. The test on low catches values whose low 16 bits
    // would read as negative: -1 gives 65535, which also becomes 32767.
    const auto low = static_cast<std::uint16_t>(v);
    return v > INT16_MAX || low > INT16_MAX ? INT16_MAX : low;
}

// A keyword that matches nothing is passed over without an error. Switches such as QUIET or MONO
// look at the first word only, and an IDLE value of 0 or less turns the idle limit off.
void apply_line(const pc::Text& line)
{
    const pc::Text keyword = config_word(line, 1);
    const pc::Text value = config_word(line, 2);
    const pc::Text second = config_word(line, 3);
    const std::int32_t number = parse_int(value);
    const std::string_view k = keyword;
    if (k == "QUIET") ctx.config.quiet_mode = true;
    else if (k == "FORCECOM" || k == "COMPORT") ctx.call.com_port = low_8(number);
    else if (k == "COLOR") ctx.config.color_allowed = true;
    else if (k == "MONO") ctx.config.color_allowed = false;
    else if (k == "SYSOPFIRST") ctx.call.sysop_first_name = value;
    else if (k == "SYSOPLAST") ctx.call.sysop_last_name = value;
    else if (k == "BBSNAME") ctx.call.bbs_name = value;
    else if (k == "BBSTYPE") {
        if (!board_type(value, ctx.call.bbs_type)) config_error(line);
    } else if (k == "STATUS") {
        if (value == "ON") ctx.config.status_line_on = true;
        else if (value == "OFF") ctx.config.status_line_on = false;
        else config_error(line);
    } else if (k == "MAXTIME") ctx.call.max_time = minutes_cap(number);
    else if (k == "IDLE") ctx.call.idle_limit = number > 0 ? minutes_cap(number) : 0;
    else if (k == "INTERNAL") ctx.config.use_fossil = false;
    else if (k == "STARFORE") ctx.config.status_fore = low_8(number);
    else if (k == "STATBACK") ctx.config.status_back = low_8(number);
    else if (k == "FOREGROUND") ctx.config.fore_color = low_8(number);
    else if (k == "BACKGROUND") ctx.config.back_color = low_8(number);
    else if (k == "FILTERALLOW") ctx.config.filter_allow = true;
    else if (k == "COLOR1") ctx.config.color1_mode = true;
    else if (k == "43LINE") ctx.config.lines43 = true;
    else if (k == "REMAPFORE" || k == "REMAPBACK") {
        const std::int32_t b = parse_int(second);
        const std::int32_t top = k == "REMAPFORE" ? 15 : 7;
        // Both numbers are checked before one of them is used as an index, and a pair out of range
        // is dropped without a message. "REMAPFORE 4 12" makes entry 4 give 12, while "REMAPBACK 4
        // 12" changes nothing because 12 is above 7.
        if (number < 0 || number > top || b < 0 || b > top) return;
        if (k == "REMAPFORE") ctx.config.fore_remap[static_cast<std::size_t>(number)] = low_8(b);
        else ctx.config.back_remap[static_cast<std::size_t>(number)] = low_8(b);
    } else if (k == "SOUNDBLASTER") ctx.config.sb_enabled = true;
}

} // namespace

pc::Text config_word(std::string_view line, int n)
{
    // For word 3 of "REMAPFORE 4 12" two words are skipped, leaving "12". With no space after it,
    // find gives npos and substr takes all that is left.
    std::string_view rest = skip_blanks(line);
    if (n >= 2) rest = skip_word(rest);
    if (n >= 3) rest = skip_word(rest);
    const std::size_t end = rest.find(' ');
    return upper_string(rest.substr(0, end));
}

int config_word_count(std::string_view line)
{
    // A semicolon in the first or second position makes the line a comment, so one leading blank
    // before it is allowed.
    if (!line.empty() && line[0] == ';') return 0;
    if (line.size() >= 2 && line[1] == ';') return 0;
    int count = 0;
    for (int n = 1; n <= 3; ++n)
        if (!config_word(line, n).empty()) ++count;
    return count;
}

// The end is noted before the halt, and the delay leaves the message on the screen for two
// seconds. Since this never returns, apply_line needs no handling after calling it.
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
    pc::TextFile file;
    file.assign(name);
    // Only a regular file of at most 1 MB is read; a device, a FIFO or a longer file of its name
    // is as missing as no file at all, and cannot hold the door reading it.
    errno = 0;
    const int error = file.reset(pc::IoCheck::off, pc::Accept::regular_file);
    // Copied at once, because later library calls may change errno before why_not_read gets it.
    const int host_errno = errno;
    if (error == 0) {
        while (!file.eof()) {
            pc::Text line;
            file.read_line(line);
            if (config_word_count(line) == 0) continue;
            apply_line(line);
        }
        file.close();
        return;
    }
    const std::string missing = "Configuration file, " + std::string(name) + ", is missing!";
    pc::crt_write_line("\a\a\a" + missing + "\a\a\a");
    note_call_end(CallEnd::configuration_error, missing);
    // An empty reason means there is nothing to add to the "missing" message; otherwise a second
    // line says why the file was not read.
    if (const std::string reason = why_not_read(file.refusal(), host_errno); !reason.empty()) {
        const std::string why = std::string(name) + " " + reason + ": not read";
        pc::crt_write_line(why);
        note_call_end(CallEnd::configuration_error, why);
    }
    pc::delay(2000);
    pc::halt(0);
}

} // namespace ecla
