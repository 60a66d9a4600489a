#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "pc/settings_table.h"

namespace pc {

enum class Adapter { vga, ega, cga, mda, ega_mono };

// The emulated PC's configuration, taken from ECLA_* environment variables.
struct MachineSettings {
    // The defaults are those of the settings table (tests/pc/machine_settings_test.cpp holds them
    // together).
    std::array<std::string, 4> com{"none", "none", "none", "none"};
    std::array<bool, 4> com_given{}; // ECLA_COMn was set: that port's line is the setting's
    std::string screen;              // "tty", "none", a terminal path; empty = decide at start
    Adapter video = Adapter::vga;
    bool fossil = true;
    std::uint32_t heap_size = fallback_number(Setting::heap);
    std::string voice_result{setting_entry(Setting::voice).fallback};
    std::string log; // the call log's path; empty: no log

    // Fills the settings from `env`; on a bad value gives the message to show.
    static std::optional<std::string> parse(const std::map<std::string, std::string>& env, MachineSettings& out);
};

// The list of settings --help prints, from the settings table: each one's name, then its values and
// summary in a column of their own, wrapped to lines of at most `width` columns.
std::string settings_help(std::size_t width = 80);

} // namespace pc
