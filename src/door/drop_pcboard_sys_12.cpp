/*
 * Decodes one 128-byte record of PCBOARD.SYS into ctx.call, with a one-character speed code and
 * times held as Microsoft Binary Format singles. The access level and the local flag are set
 * before the file is opened; only the speed code 'L' turns the flag on afterwards.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "door/drop_file_input.h"
#include "door/drop_files.h"
#include "pc/dos/crt.h"
#include "pc/dos/text_file.h"
#include "util/text_utils.h"

namespace ecla {

namespace {

constexpr std::size_t record_size = 128;
constexpr std::size_t speed_code_at = 10;
constexpr std::size_t name_at = 14, name_width = 25;
constexpr std::size_t graphics_at = 57;
constexpr std::size_t t72_at = 72, t76_at = 76, t80_at = 80;

double time_value(const std::array<unsigned char, record_size>& record, std::size_t at)
{
    return mbf_single_to_real(record.data() + at);
}

} // namespace

void read_pcboard_sys_12()
{
    ctx.call.access_level = 0;
    ctx.call.local_mode = false;

    pc::ByteFile file;
    open_drop_file(file, "PCBOARD.SYS", "\a\a\aCan't read system file PCBOARD.SYS\a\a\a");
    std::array<unsigned char, record_size> record{};
    file.block_read(record.data(), record.size(), pc::IoCheck::on);
    file.close(pc::IoCheck::on);

    SplitName user;
    // Moves to the last name at the first blank or NUL and never back. Later blanks are dropped,
    // so "ANN VAN DYKE" gives "ANN" and "VANDYKE".
    Name* current = &user.first;
    for (std::size_t i = name_at; i < name_at + name_width; ++i) {
        const char c = static_cast<char>(record[i]);
        if (c == ' ' || c == '\0') current = &user.last;
        else current->push_back(c);
    }

    // Stays in force for 'L' and for any code not listed.
    ctx.call.baud_rate = 300;
    switch (record[speed_code_at]) {
    case '1': ctx.call.baud_rate = 1200; break;
    case '2': ctx.call.baud_rate = 2400; break;
    case '4': ctx.call.baud_rate = 4800; break;
    case '9': ctx.call.baud_rate = 9600; break;
    case 'L': ctx.call.local_mode = true; break;
    default: break;
    }

    ctx.call.graphics_level = record[graphics_at] == '0' ? 1 : 3;

    const double t72 = time_value(record, t72_at);
    const double t76 = time_value(record, t76_at);
    const double t80 = time_value(record, t80_at);
    // With t72 = 36000, t80 = 36600 and t76 = 3600 this is (3600 - 600) / 60 = 50.
    const double minutes = std::round((t76 - (t80 - t72)) / 60.0);
    // Clamped while still a double, so that the value fits the 16-bit cast.
    ctx.call.time_left = static_cast<std::int16_t>(std::clamp(minutes, 0.0, 255.0));

    ctx.call.user_first_name = upper_string(user.first);
    ctx.call.user_last_name = upper_string(user.last);
}

} // namespace ecla
