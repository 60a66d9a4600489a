/*
 * Reads one 128-byte record from PCBoard.Sys and cuts the call fields out of it at fixed offsets.
 * The first name comes from its own field, the last name from what follows the first blank of the
 * full name. Port and speed are settled together, because a speed that cannot be parsed also
 * clears the port and so makes the call local. Raw and parsed values are shown on the screen
 * before ctx.call is filled.
 */
#include <array>
#include <cstdint>
#include <string>

#include "door/drop_file_input.h"
#include "door/drop_files.h"
#include "pc/dos/crt.h"
#include "pc/dos/text_file.h"
#include "util/text_utils.h"

namespace ecla {

namespace {

constexpr std::size_t record_size = 128;
constexpr std::size_t graphics_at = 11;
constexpr std::size_t speed_at = 18;
constexpr std::size_t first_name_at = 25, first_name_width = 15;
constexpr std::size_t full_name_at = 84, full_name_width = 25;
constexpr std::size_t minutes_at = 109;
constexpr std::size_t port_at = 125;

struct Speed {
    std::uint16_t rate = 0;
    int error_position = 0; // where the parse that counts failed, 0 when it succeeded
};

// The connect speed: five digits, four digits and a blank, or (accepted as well) fewer digits
// followed by blanks. Anything else ("Local") fails.
Speed connect_speed(std::string_view field)
{
    Speed speed;
    std::int32_t value = parse_int(field, speed.error_position);
    // "38400" parses whole; "2400 " fails at position 5, so its first four characters are parsed
    // instead.
    if (speed.error_position == 5) value = parse_int(field.substr(0, 4), speed.error_position);
    if (speed.error_position != 0) {
        // Reached by a shorter speed such as "300  ", which fails at position 4 and gives 300 once
        // its blanks are off. "Local" fails again here and keeps its earlier error position.
        std::string_view digits = field;
        while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
        int error_position = 0;
        const std::int32_t short_value = parse_int(digits, error_position);
        if (error_position == 0) {
            value = short_value;
            speed.error_position = 0;
        }
    }
    speed.rate = low_16(value);
    return speed;
}

bool blank_or_nul(char c) { return c == ' ' || c == '\0'; }

// Blanks and NULs off both ends, never below one character.
Name trimmed(std::string_view name)
{
    while (name.size() > 1 && blank_or_nul(name.front())) name.remove_prefix(1);
    while (name.size() > 1 && blank_or_nul(name.back())) name.remove_suffix(1);
    return Name(name);
}

std::string number_text(std::uint16_t value) { return long_to_text(value).str(); }

} // namespace

void read_pcboard_sys()
{
    pc::ByteFile file;
    open_drop_file(file, "PCBoard.Sys", "...Unable to open PCBoard.Sys file...");
    std::array<char, record_size> record{};
    file.block_read(record.data(), record.size(), pc::IoCheck::on);
    file.close(pc::IoCheck::on);
    const std::string_view bytes(record.data(), record.size());

    const std::string_view first_name = bytes.substr(first_name_at, first_name_width);
    const std::string_view full_name = bytes.substr(full_name_at, full_name_width);
    const std::size_t blank = full_name.find(' ');
    // Only the first blank splits, so "ANN VAN DYKE" gives "VAN DYKE"; a field without a blank is
    // used whole.
    const std::string_view last_name = blank == std::string_view::npos ? full_name : full_name.substr(blank + 1);

    std::uint8_t port = one_character_number(bytes[port_at]);
    const Speed speed = connect_speed(bytes.substr(speed_at, 5));
    // Must come before the port is shown and stored: port 0 is what marks the call as local
    // further down.
    if (speed.error_position != 0) port = 0;

    pc::crt_write_line("      Port:" + std::string(1, bytes[port_at]) + " - " + number_text(port));
    pc::crt_write_line("      Baud:" + std::string(bytes.substr(speed_at, 4)) + " - " + number_text(speed.rate) +
                       " Err:" + std::to_string(speed.error_position));

    std::uint16_t rate = speed.rate;
    // Done after the screen line above, which therefore shows 120 where baud_rate gets 1200.
    if (rate == 120) rate = 1200;
    if (rate == 240) rate = 2400;

    const int graphics = bytes[graphics_at] == 'Y' ? 2 : 0;

    // Low byte first: 0x2C, 0x01 gives 300. Without the unsigned casts a low byte of 0x80 or more
    // could be sign-extended and overwrite the high byte.
    const auto minutes = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[minutes_at]) |
                                                   static_cast<std::uint8_t>(bytes[minutes_at + 1]) << 8);
    pc::crt_write_line("  Time Left:" + number_text(static_cast<std::uint16_t>(minutes)));

    ctx.call.user_first_name = upper_string(trimmed(first_name));
    ctx.call.user_last_name = upper_string(trimmed(last_name));
    ctx.call.com_port = port;
    ctx.call.baud_rate = rate;
    ctx.call.graphics_level = static_cast<std::int16_t>(graphics + 1);
    ctx.call.time_left = minutes;
    ctx.call.access_level = 50;
    ctx.call.local_mode = rate == 0 || port == 0;
}

} // namespace ecla
