#include "pc/machine/machine_settings.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <tuple>

#include "pc/hardware/voice_card.h"
#include "pc/settings_table.h"

namespace pc {

static_assert(setting_entry(Setting::com).count == std::tuple_size_v<decltype(MachineSettings::com)>,
              "one ECLA_COMn per serial port");
static_assert(setting_entry(Setting::heap).most <= std::numeric_limits<decltype(MachineSettings::heap_size)>::max());
// parse_voice_result takes the numbers of the card's 16-bit answer register.
static_assert(setting_entry(Setting::voice).least == 0 &&
                  setting_entry(Setting::voice).most == std::numeric_limits<std::uint16_t>::max(),
              "ECLA_VOICE takes the numbers of a 16-bit register");

namespace {

// Takes `value`, the environment's for variable `index` of `setting`, into `out`; false when the
// machine refuses it. An empty value leaves the default, except where empty is itself a choice.
bool take(Setting setting, std::size_t index, const std::string& value, MachineSettings& out)
{
    switch (setting) {
    case Setting::com:
        if (value.empty()) return true;
        out.com[index] = value;
        out.com_given[index] = true;
        return true;
    case Setting::screen: out.screen = value; return true;
    case Setting::video: {
        if (value.empty()) return true;
        static const std::map<std::string, Adapter> adapters{{"vga", Adapter::vga},
                                                             {"ega", Adapter::ega},
                                                             {"cga", Adapter::cga},
                                                             {"mda", Adapter::mda},
                                                             {"ega-mono", Adapter::ega_mono}};
        const auto it = adapters.find(value);
        if (it == adapters.end()) return false;
        out.video = it->second;
        return true;
    }
    case Setting::fossil:
        if (value.empty()) return true;
        if (value != "on" && value != "off") return false;
        out.fossil = value == "on";
        return true;
    case Setting::heap: {
        if (value.empty()) return true;
        char* end = nullptr;
        const unsigned long n = std::strtoul(value.c_str(), &end, 10);
        if (*end != '\0' || !in_range(setting_entry(Setting::heap), n)) return false;
        out.heap_size = static_cast<std::uint32_t>(n);
        return true;
    }
    case Setting::voice:
        if (value.empty()) return true;
        if (!parse_voice_result(value)) return false;
        out.voice_result = value;
        return true;
    case Setting::log: out.log = value; return true;
    case Setting::drop: // the door's, read from its DOS environment
    case Setting::run:  // the host's, for its console socket
        return true;
    }
    return true;
}

// Appends `text` to `out` in lines of at most `width` columns, words kept whole, each line after the
// first indented to `indent` (the first is where `out` already stands, at `indent`).
void append_wrapped(std::string& out, std::string_view text, std::size_t indent, std::size_t width)
{
    std::size_t column = indent;
    bool line_empty = true;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        if (word.empty()) continue;
        if (!line_empty && column + 1 + word.size() > width) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
            line_empty = true;
        }
        if (!line_empty) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        line_empty = false;
    }
    out += '\n';
}

} // namespace

std::string settings_help(std::size_t width)
{
    // Two spaces, the widest name but the numbered ones, two spaces; a wider name has a line of its own.
    constexpr std::size_t indent = 15;
    std::string out;
    for (const SettingEntry& entry : settings_table) {
        const std::string title = setting_title(entry);
        out += "  " + title;
        if (2 + title.size() + 2 > indent) {
            out += '\n';
            out.append(indent, ' ');
        } else {
            out.append(indent - 2 - title.size(), ' ');
        }
        append_wrapped(out, std::string(entry.syntax) + ": " + std::string(entry.summary), indent, width);
    }
    return out;
}

std::optional<std::string> MachineSettings::parse(const std::map<std::string, std::string>& env, MachineSettings& out)
{
    // A serial port the PC does not have is said, not ignored.
    const std::string com_prefix(setting_entry(Setting::com).name);
    const int ports = setting_entry(Setting::com).count;
    for (const auto& [name, value] : env) {
        if (name.compare(0, com_prefix.size(), com_prefix) != 0 || name.size() == com_prefix.size()) continue;
        const std::string number = name.substr(com_prefix.size());
        if (number.find_first_not_of("0123456789") != std::string::npos) continue;
        const int port = number.size() > 3 ? 1000 : std::stoi(number);
        if (port >= 1 && port <= ports && number[0] != '0') continue;
        return name + ": the PC has " + std::to_string(ports) + " serial ports, COM1 to COM" + std::to_string(ports) +
               ": use one of " + setting_name(Setting::com, 1) + " to " + setting_name(Setting::com, ports);
    }
    for (const SettingEntry& entry : settings_table) {
        const int variables = entry.count == 0 ? 1 : entry.count;
        for (int i = 0; i < variables; ++i) {
            const std::string name = entry.count == 0 ? std::string(entry.name) : setting_name(entry.setting, i + 1);
            const auto it = env.find(name);
            if (it == env.end()) continue;
            if (!take(entry.setting, static_cast<std::size_t>(i), it->second, out))
                return name + " must be " + std::string(entry.expected) + ", not \"" + it->second + "\"";
        }
    }
    return std::nullopt;
}

} // namespace pc
