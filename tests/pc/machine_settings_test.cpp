/*
 * Feeds small maps of ECLA_ variables to pc::MachineSettings::parse and checks the settings or the
 * refusal that comes back. Good environments are compared with the defaults plus the changes a
 * case names, bad ones with the exact sentence returned. The later tests walk pc::settings_table
 * and try its ranges and fallbacks on parse, so that table and parser cannot drift apart
 * unnoticed. The last one reads pc::settings_help back line by line and rebuilds the table's
 * titles and texts from it.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "pc/machine/machine_settings.h"
#include "pc/settings_table.h"

namespace {

using Environment = std::map<std::string, std::string>;

// Flattens the settings into a tuple so that one EXPECT_EQ compares them all. A setting missing
// from this list goes unchecked in the tests that compare through it, so a new member belongs here
// too. The tuple holds copies, which lets a caller pass a temporary.
auto fields(const pc::MachineSettings& s)
{
    return std::tuple(s.com, s.com_given, s.screen, static_cast<int>(s.video), s.fossil, s.heap_size, s.voice_result,
                      s.log);
}

struct GoodCase {
    const char* name;
    Environment env;
    std::function<void(pc::MachineSettings&)> expect; // what the environment changes from the defaults
};
std::ostream& operator<<(std::ostream& os, const GoodCase& c) { return os << c.name; }

class MachineSettingsValue : public testing::TestWithParam<GoodCase> {};

TEST_P(MachineSettingsValue, SetsItsSetting)
{
    const GoodCase& c = GetParam();
    pc::MachineSettings parsed;
    const auto message = pc::MachineSettings::parse(c.env, parsed);
    ASSERT_FALSE(message) << *message;
    // The wanted settings start from the defaults and get only the case's changes, so a setting
    // that parse touched by mistake fails the comparison too.
    pc::MachineSettings wanted;
    c.expect(wanted);
    EXPECT_EQ(fields(parsed), fields(wanted));
}

// Near misses of a setting's name are passed over: ECLA_COMX has no digit after COM and ecla_heap
// is in lower case. An empty value counts as unset, so ECLA_COM1 given as "" leaves com_given[0]
// false. The case names become test names through the last argument, so they have to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Environments, MachineSettingsValue,
    testing::Values(
        GoodCase{"none_set", {}, [](pc::MachineSettings&) {}},
        GoodCase{"others_ignored",
                 {{"ECLA_BENCH_NO_IDLE", "1"}, {"ECLA_COMX", "stdio"}, {"ecla_heap", "x"}},
                 [](pc::MachineSettings&) {}},
        GoodCase{"com2",
                 {{"ECLA_COM2", "stdio,telnet"}},
                 [](pc::MachineSettings& s) {
                     // Ports count from 1 in the variable and from 0 in the arrays, so ECLA_COM2
                     // fills index 1. The line is kept as one string, comma included.
                     s.com[1] = "stdio,telnet";
                     s.com_given[1] = true;
                 }},
        GoodCase{"com4_taken_as_given",
                 {{"ECLA_COM4", "carrier-pigeon"}},
                 [](pc::MachineSettings& s) {
                     // parse does not judge a port's line: even this one comes back unchanged and
                     // without a message.
                     s.com[3] = "carrier-pigeon";
                     s.com_given[3] = true;
                 }},
        GoodCase{"com1_empty_is_unset", {{"ECLA_COM1", ""}}, [](pc::MachineSettings&) {}},
        GoodCase{"screen", {{"ECLA_SCREEN", "/dev/tty3"}}, [](pc::MachineSettings& s) { s.screen = "/dev/tty3"; }},
        GoodCase{"video_ega", {{"ECLA_VIDEO", "ega"}}, [](pc::MachineSettings& s) { s.video = pc::Adapter::ega; }},
        GoodCase{"video_cga", {{"ECLA_VIDEO", "cga"}}, [](pc::MachineSettings& s) { s.video = pc::Adapter::cga; }},
        GoodCase{"video_mda", {{"ECLA_VIDEO", "mda"}}, [](pc::MachineSettings& s) { s.video = pc::Adapter::mda; }},
        GoodCase{"video_ega_mono",
                 {{"ECLA_VIDEO", "ega-mono"}},
                 [](pc::MachineSettings& s) { s.video = pc::Adapter::ega_mono; }},
        GoodCase{"video_empty_keeps_vga", {{"ECLA_VIDEO", ""}}, [](pc::MachineSettings&) {}},
        GoodCase{"fossil_off", {{"ECLA_FOSSIL", "off"}}, [](pc::MachineSettings& s) { s.fossil = false; }},
        GoodCase{"fossil_on", {{"ECLA_FOSSIL", "on"}}, [](pc::MachineSettings&) {}},
        GoodCase{"heap_least", {{"ECLA_HEAP", "4096"}}, [](pc::MachineSettings& s) { s.heap_size = 4096; }},
        GoodCase{"heap_most", {{"ECLA_HEAP", "573440"}}, [](pc::MachineSettings& s) { s.heap_size = 573440; }},
        GoodCase{"voice", {{"ECLA_VOICE", "dma"}}, [](pc::MachineSettings& s) { s.voice_result = "dma"; }},
        GoodCase{"log", {{"ECLA_LOG", "/var/log/calls"}}, [](pc::MachineSettings& s) { s.log = "/var/log/calls"; }},
        GoodCase{"all_at_once",
                 {{"ECLA_COM1", "pty"}, {"ECLA_VIDEO", "mda"}, {"ECLA_FOSSIL", "off"}, {"ECLA_HEAP", "65536"}},
                 [](pc::MachineSettings& s) {
                     s.com[0] = "pty";
                     s.com_given[0] = true;
                     s.video = pc::Adapter::mda;
                     s.fossil = false;
                     s.heap_size = 65536;
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    Environment env;
    const char* message; // what the sysop reads, whole
};
std::ostream& operator<<(std::ostream& os, const BadCase& c) { return os << c.name; }

class MachineSettingsBadValue : public testing::TestWithParam<BadCase> {};

TEST_P(MachineSettingsBadValue, SaysWhatItMustBe)
{
    const BadCase& c = GetParam();
    pc::MachineSettings parsed;
    const std::optional<std::string> message = pc::MachineSettings::parse(c.env, parsed);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, c.message);
}

// The port cases turn on the name, not the value: digits follow COM, but the name is not one of
// the four, and 01 is not read as 1. A good ECLA_COM1 beside ECLA_COM5 does not hide the refusal.
// The heap cases sit one byte outside each end, and 64k shows that a number with a suffix is not
// cut down to 64.
INSTANTIATE_TEST_SUITE_P(
    Environments, MachineSettingsBadValue,
    testing::Values(BadCase{"video_unknown",
                            {{"ECLA_VIDEO", "svga"}},
                            "ECLA_VIDEO must be vga, ega, cga, mda or ega-mono, not \"svga\""},
                    BadCase{"video_upper_case",
                            {{"ECLA_VIDEO", "VGA"}},
                            "ECLA_VIDEO must be vga, ega, cga, mda or ega-mono, not \"VGA\""},
                    BadCase{"fossil_yes", {{"ECLA_FOSSIL", "yes"}}, "ECLA_FOSSIL must be on or off, not \"yes\""},
                    BadCase{"com5",
                            {{"ECLA_COM1", "none"}, {"ECLA_COM5", "listen:2323"}},
                            "ECLA_COM5: the PC has 4 serial ports, COM1 to COM4: use one of ECLA_COM1 to ECLA_COM4"},
                    BadCase{"com0",
                            {{"ECLA_COM0", "stdio"}},
                            "ECLA_COM0: the PC has 4 serial ports, COM1 to COM4: use one of ECLA_COM1 to ECLA_COM4"},
                    BadCase{"com01",
                            {{"ECLA_COM01", "stdio"}},
                            "ECLA_COM01: the PC has 4 serial ports, COM1 to COM4: use one of ECLA_COM1 to ECLA_COM4"},
                    BadCase{"heap_too_small",
                            {{"ECLA_HEAP", "4095"}},
                            "ECLA_HEAP must be a number of bytes from 4096 to 573440, not \"4095\""},
                    BadCase{"heap_too_large",
                            {{"ECLA_HEAP", "573441"}},
                            "ECLA_HEAP must be a number of bytes from 4096 to 573440, not \"573441\""},
                    BadCase{"heap_with_unit",
                            {{"ECLA_HEAP", "64k"}},
                            "ECLA_HEAP must be a number of bytes from 4096 to 573440, not \"64k\""},
                    BadCase{"voice_word",
                            {{"ECLA_VOICE", "none"}},
                            "ECLA_VOICE must be ok, card, io, dma or a number from 0 to 65535, not \"none\""},
                    // With several wrong, the sysop hears of the first in the order the settings are listed.
                    BadCase{"first_of_two",
                            {{"ECLA_VOICE", "none"}, {"ECLA_FOSSIL", "yes"}},
                            "ECLA_FOSSIL must be on or off, not \"yes\""}),
    [](const auto& info) { return std::string(info.param.name); });

// What --help and the manual page are made of: each entry names an ECLA_ variable of its own and
// has the words to say about it, on one line where --help wants one.
TEST(SettingsTable, EveryEntryIsComplete)
{
    std::set<std::string_view> names;
    for (const pc::SettingEntry& entry : pc::settings_table) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.name.substr(0, 5), "ECLA_");
        EXPECT_TRUE(names.insert(entry.name).second) << "listed twice";
        for (const std::string_view text : {entry.syntax, entry.summary}) {
            EXPECT_FALSE(text.empty());
            EXPECT_EQ(text.find('\n'), std::string_view::npos) << text;
        }
        EXPECT_FALSE(entry.manual.empty());
        EXPECT_NE(entry.manual.back(), '\n') << "the manual page's paragraph ends where its next entry begins";
    }
}

// What parse took for a setting that takes numbers, as the number's text; empty for another.
std::string taken_number(pc::Setting setting, const pc::MachineSettings& s)
{
    // The heap size is held as a number and the voice result as text, hence the two forms. A
    // further setting that takes numbers needs its own case here: the default's empty text never
    // equals a number, so ParseTakesTheEntrysRange would fail for it.
    switch (setting) {
    case pc::Setting::heap: return std::to_string(s.heap_size);
    case pc::Setting::voice: return s.voice_result;
    default: return "";
    }
}

// The range the table gives, and --help, the manual page and the refusal say, is the one parse
// takes: its ends are taken, the numbers just outside refused with the entry's words.
TEST(SettingsTable, ParseTakesTheEntrysRange)
{
    std::vector<std::string> checked;
    for (const pc::SettingEntry& entry : pc::settings_table) {
        if (!pc::takes_numbers(entry)) continue;
        const std::string name(entry.name);
        checked.push_back(name);
        // Both ends and their outer neighbours: for the heap 4096 and 573440 are taken, 4095 and
        // 573441 refused. The widening comes before the subtraction and addition, so that an end
        // at the limit of its own type does not wrap; a least of 0 gives -1 even where that type
        // is unsigned.
        const struct {
            long long number;
            bool taken;
        } edges[] = {{entry.least, true},
                     {entry.most, true},
                     {static_cast<long long>(entry.least) - 1, false},
                     {static_cast<long long>(entry.most) + 1, false}};
        for (const auto& edge : edges) {
            const std::string value = std::to_string(edge.number);
            SCOPED_TRACE(name + "=" + value);
            pc::MachineSettings parsed;
            const std::optional<std::string> message = pc::MachineSettings::parse({{name, value}}, parsed);
            if (edge.taken) {
                EXPECT_FALSE(message) << *message;
                EXPECT_EQ(taken_number(entry.setting, parsed), value);
            } else {
                // value_or turns a missing refusal into an empty text, so a number taken by
                // mistake fails the comparison instead of reading an empty optional. For 4095 the
                // expected text is the one in heap_too_small.
                EXPECT_EQ(message.value_or(""),
                          name + " must be " + std::string(entry.expected) + ", not \"" + value + "\"");
            }
        }
    }
    // Proves that the loop met these entries, in table order; without it a table with no number
    // entries would pass. A new one has to be added here.
    EXPECT_EQ(checked, (std::vector<std::string>{"ECLA_HEAP", "ECLA_VOICE"}));
}

// An unset variable stands for the default its entry names: that value given changes nothing.
TEST(SettingsTable, DefaultIsWhatAnUnsetVariableGives)
{
    std::vector<std::string> checked;
    for (const pc::SettingEntry& entry : pc::settings_table) {
        if (entry.fallback.empty()) continue;
        // A count of 0 means one variable under the entry's own name; any other count means that
        // many numbered variables. The port entry thus yields ECLA_COM1 to ECLA_COM4, numbered by
        // i + 1.
        const int variables = entry.count == 0 ? 1 : entry.count;
        for (int i = 0; i < variables; ++i) {
            const std::string name =
                entry.count == 0 ? std::string(entry.name) : pc::setting_name(entry.setting, i + 1);
            SCOPED_TRACE(name + "=" + std::string(entry.fallback));
            checked.push_back(name);
            pc::MachineSettings parsed;
            const std::optional<std::string> message =
                pc::MachineSettings::parse({{name, std::string(entry.fallback)}}, parsed);
            ASSERT_FALSE(message) << *message;
            parsed.com_given = {}; // a port's line given, the same line as unset
            EXPECT_EQ(fields(parsed), fields(pc::MachineSettings{}));
        }
    }
    EXPECT_EQ(checked, (std::vector<std::string>{"ECLA_COM1", "ECLA_COM2", "ECLA_COM3", "ECLA_COM4", "ECLA_VIDEO",
                                                 "ECLA_FOSSIL", "ECLA_HEAP", "ECLA_VOICE"}));
}

// --help's list read back: each entry's name where a line begins, then its values and summary, whole,
// in the text column (below a name too wide for its own column), every line within the width asked for.
class SettingsHelp : public testing::TestWithParam<std::size_t> {};

TEST_P(SettingsHelp, ListsEveryEntryWithinTheWidth)
{
    // Where the text starts: two spaces, the name, and at least two more. A name of 11 characters
    // such as ECLA_FOSSIL ends at 13 and just fits, as 13 + 2 = 15; a longer one has to stand on a
    // line by itself.
    constexpr std::size_t column = 15;
    const std::size_t width = GetParam();
    std::istringstream help(pc::settings_help(width));
    std::vector<std::pair<std::string, std::string>> listed; // name, its text with the lines joined
    for (std::string line; std::getline(help, line);) {
        EXPECT_LE(line.size(), width) << line;
        const std::string name_column = line.substr(0, column);
        const std::string text = line.size() > column ? line.substr(column) : "";
        if (name_column.find_first_not_of(' ') != std::string::npos) {
            ASSERT_EQ(name_column.substr(0, 2), "  ") << line;
            const std::size_t name_end = line.find(' ', 2);
            // For a name alone on its line name_end is npos; the count is then far too large and
            // substr stops at the end of the line.
            listed.emplace_back(line.substr(2, name_end - 2), "");
            if (name_end == std::string::npos) continue; // the text begins on the next line
            ASSERT_LE(name_end + 2, column) << line;
        }
        ASSERT_FALSE(listed.empty()) << "text before any name: " << line;
        ASSERT_FALSE(text.empty()) << "a line without text: " << line;
        EXPECT_NE(text[0], ' ') << line;
        // The wrapping took out the space at each break, so one is put back between two pieces.
        // The joined text then equals the unwrapped one whatever the width.
        listed.back().second += (listed.back().second.empty() ? "" : " ") + text;
    }
    ASSERT_EQ(listed.size(), pc::settings_table.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const pc::SettingEntry& entry = pc::settings_table[i];
        EXPECT_EQ(listed[i].first, pc::setting_title(entry));
        EXPECT_EQ(listed[i].second, std::string(entry.syntax) + ": " + std::string(entry.summary));
    }
}

// With the text in column 15 these widths leave 65, 45 and 25 places for it, so the same entries
// are broken at different points.
INSTANTIATE_TEST_SUITE_P(Widths, SettingsHelp, testing::Values(std::size_t{80}, std::size_t{60}, std::size_t{40}));

} // namespace
