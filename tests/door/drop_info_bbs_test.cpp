/*
 * Feeds INFO.BBS texts to ecla::read_info_bbs on a test PC and compares the global call record
 * with the expected fields. Rows pair a file text, usually from info(), with the CallFields from
 * fields(), and state only what differs from the common case. The test writes the file, runs the
 * reader after a setup step, and then checks ecla::ctx.call and the screen.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "door/drop_file_support.h"
#include "door/drop_files.h"

namespace {

using testing_pc::CallFields;
using testing_pc::dos_lines;

struct InfoCase {
    std::string name;
    std::string content;
    CallFields expected;
};

std::ostream& operator<<(std::ostream& out, const InfoCase& c) { return out << c.name; }

// The reader goes by line position: name, speed, port, access, local flag, filler, minutes, colour
// flag, filler. The fixed 2400, 2 and 30 reappear in fields() and must change together with it.
std::string info(std::string_view name, std::string_view local, std::string_view colour, std::string_view access = "50")
{
    return dos_lines({name, "2400", "2", access, local, "x", "30", colour, "x"});
}

CallFields fields(bool local, bool colour, const std::function<void(CallFields&)>& change = {})
{
    CallFields f;
    f.user_first = "JOHN";
    f.user_last = "SMITH";
    f.baud_rate = 2400;
    f.com_port = 2;
    f.access_level = 50;
    f.local_mode = local;
    f.time_left = 30;
    f.graphics_level = colour ? 3 : 1;
    f.ansi_on = colour;
    // Runs last, so a row can override any of the defaults above.
    if (change) change(f);
    return f;
}

std::vector<InfoCase> info_cases()
{
    return {
        {"RemoteColour", info("JOHN SMITH", "FALSE", "TRUE"), fields(false, true)},
        {"LocalFlagUpperCased", info("JOHN SMITH", "true", "TRUE"), fields(true, true)},
        {"LocalFlagUpper", info("JOHN SMITH", "TRUE", "TRUE"), fields(true, true)},
        {"ColourFlagNotUpperCased", info("JOHN SMITH", "FALSE", "true"), fields(false, false)},
        {"ColourFlagOther", info("JOHN SMITH", "FALSE", "YES"), fields(false, false)},
        {"AccessTrailingBlankIsZero", info("JOHN SMITH", "FALSE", "TRUE", "50 "),
         fields(false, true, [](CallFields& f) { f.access_level = 0; })},
        {"NamesKeptAsWritten", info("john van dyke", "FALSE", "TRUE"),
         fields(false, true,
                [](CallFields& f) {
                    // The name splits at the first blank only, so the second blank stays in the
                    // last name.
                    f.user_first = "john";
                    f.user_last = "van dyke";
                })},
        {"NamesCutAt30", info(std::string(31, 'J') + " " + std::string(31, 'S'), "FALSE", "TRUE"),
         fields(false, true,
                [](CallFields& f) {
                    // The split comes before the cut: cutting the whole line at 30 first would
                    // leave no last name.
                    f.user_first = std::string(30, 'J');
                    f.user_last = std::string(30, 'S');
                })},
        {"EndsAfterLine1", dos_lines({"JOHN SMITH"}),
         fields(false, false,
                [](CallFields& f) {
                    // Numbers on lines the file does not have come out as 0.
                    f.baud_rate = 0;
                    f.com_port = 0;
                    f.access_level = 0;
                    f.time_left = 0;
                })},
    };
}

class InfoBbsReader : public testing::TestWithParam<InfoCase> {};

TEST_P(InfoBbsReader, FillsCallFields)
{
    const InfoCase& c = GetParam();
    testing_pc::TestPc pc;
    pc.write_file("INFO.BBS", c.content);
    // The setup leaves local_mode true, so rows that expect false pass only if the reader clears
    // it.
    const testing_pc::RunEnd code =
        testing_pc::run_reader(pc, ecla::read_info_bbs, [] { ecla::ctx.call.local_mode = true; });
    EXPECT_EQ(code, testing_pc::RunEnd::returned());
    EXPECT_EQ(testing_pc::call_fields(ecla::ctx.call), c.expected);
    EXPECT_EQ(testing_pc::screen_text(pc), "Opening file \"info.bbs\"\n");
    testing_pc::export_seed("fuzz_info_bbs", c.name, c.content);
}

// gtest takes the row name as the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, InfoBbsReader, testing::ValuesIn(info_cases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
