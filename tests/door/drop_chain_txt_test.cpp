/*
 * Checks how read_chain_txt turns the 23 lines of a CHAIN.TXT into the call record.
 * typical_lines() and typical() are a matching pair of input and result; chain_with() changes one
 * line of the first and with() the fields of the second, so an edit to one of the pair needs the
 * same edit in the other. The test puts other values in the record beforehand, runs the reader and
 * compares fields and screen text.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "door/drop_file_support.h"
#include "door/drop_files.h"

namespace {

using testing_pc::CallFields;

struct ChainCase {
    std::string name;
    std::string content;
    CallFields expected;
};

std::ostream& operator<<(std::ostream& out, const ChainCase& c) { return out << c.name; }

using ChainLines = std::array<std::string, 23>;

// clang-format off
ChainLines typical_lines()
{
    return {"1", "JOHN SMITH", "John Smith", "", "21", "M", "1234.00", "01/01/99", "80", "25", "100", "0", "0",
            "1", "1", "  2700.00", "C:\\WWIV\\GFILES\\", "C:\\WWIV\\DATA\\", "SYSOP.LOG", "2400", "2", "The Board",
            "JOHN VAN DYKE"};
}
// clang-format on

std::string join(const ChainLines& lines, std::size_t count = 23)
{
    std::string out;
    // count must stay within the 23 elements; a smaller one makes a file that ends early.
    for (std::size_t i = 0; i < count; ++i) out += lines[i] + "\r\n";
    return out;
}

// The typical file with line `number` (1-based) replaced.
std::string chain_with(std::size_t number, std::string line)
{
    ChainLines lines = typical_lines();
    // number runs from 1 to 23; the index isn't checked, and 0 would wrap round.
    lines[number - 1] = std::move(line);
    return join(lines);
}

CallFields typical()
{
    CallFields f;
    f.user_first = "JOHN";
    f.user_last = "SMITH";
    f.access_level = 100;
    f.graphics_level = 3;
    f.ansi_on = true;
    f.time_left = 45;
    f.baud_rate = 2400;
    f.com_port = 2;
    f.bbs_name = "The Board";
    f.sysop_first = "JOHN";
    // The sysop's last name loses its blanks, while a caller's last name keeps them.
    f.sysop_last = "VANDYKE";
    return f;
}

CallFields with(const std::function<void(CallFields&)>& change)
{
    CallFields f = typical();
    change(f);
    return f;
}

CallFields minutes(int m)
{
    return with([m](CallFields& f) { f.time_left = m; });
}

// clang-format off
std::vector<ChainCase> chain_cases()
{
    return {
        {"Typical", join(typical_lines()), typical()},
        {"NamesKeepTheirCase", chain_with(2, "john smith"), with([](CallFields& f) {
             f.user_first = "john";
             f.user_last = "smith";
         })},
        {"SingleName", chain_with(2, "SYSOP"), with([](CallFields& f) {
             f.user_first = "SYSOP";
             f.user_last = "";
         })},
        {"LastNameKeepsItsBlanks", chain_with(2, "JOHN VAN DYKE"), with([](CallFields& f) { f.user_last = "VAN DYKE"; })},
        {"SecondBlankStartsLastName", chain_with(2, "JOHN  SMITH"), with([](CallFields& f) { f.user_last = " SMITH"; })},
        {"NameCutAt30", chain_with(2, std::string(35, 'A') + " " + std::string(35, 'B')), with([](CallFields& f) {
             f.user_first = std::string(30, 'A');
             f.user_last = std::string(30, 'B');
         })},
        {"LongLineKeeps255", chain_with(2, std::string(260, 'A') + " B"), with([](CallFields& f) {
             // The line is cut at 255 characters before the name is split, so the blank and the B
             // are lost and no last name remains.
             f.user_first = std::string(30, 'A');
             f.user_last = "";
         })},
        {"AccessWithTrailingBlankIsZero", chain_with(11, "5 "), with([](CallFields& f) { f.access_level = 0; })},
        {"AccessHex", chain_with(11, "$FF"), with([](CallFields& f) { f.access_level = 255; })},
        {"GraphicsZeroIsNoColour", chain_with(14, "0"), with([](CallFields& f) {
             // The exact text 0 turns colour off; with a blank before it, or on an empty line,
             // colour stays on.
             f.graphics_level = 1;
             f.ansi_on = false;
         })},
        {"GraphicsBlankZeroIsColour", chain_with(14, " 0"), typical()},
        {"GraphicsEmptyIsColour", chain_with(14, ""), typical()},
        {"RemoteZeroIsLocal", chain_with(15, "0"), with([](CallFields& f) { f.local_mode = true; })},
        {"RemoteEmptyIsRemote", chain_with(15, ""), typical()},
        {"Seconds3600", chain_with(16, "3600.00"), minutes(60)},
        {"SecondsMiddleDigitsDropped", chain_with(16, "1234.56"), minutes(21)},
        {"SecondsTwoCharacters", chain_with(16, "59"), minutes(0)},
        {"SecondsFourCharacters", chain_with(16, "1800"), minutes(0)},
        {"SecondsHalfMinuteRoundsUp", chain_with(16, "30.00"), minutes(1)},
        {"SecondsNegativeHalfRoundsAway", chain_with(16, "-90.00"), minutes(-2)},
        {"SecondsTrailingBlankIsZero", chain_with(16, "2700.00 "), minutes(0)},
        {"SecondsEmpty", chain_with(16, ""), minutes(0)},
        {"SecondsLargestShort", chain_with(16, "32767.00"), minutes(546)},
        {"SecondsAboveShortDoNotWrap", chain_with(16, "40000.00"), minutes(667)},
        {"SecondsHugeClampAt32767", chain_with(16, "2000000000.00"), minutes(32767)},
        {"SecondsBelowShortGiveZero", chain_with(16, "-40000.00"), minutes(0)},
        {"SecondsBeyond32BitsAreZero", chain_with(16, "99999999999.00"), minutes(0)},
        {"Speed38400", chain_with(20, "38400"), with([](CallFields& f) { f.baud_rate = 38400; })},
        {"PortKeepsLowByte", chain_with(21, "258"), with([](CallFields& f) { f.com_port = 2; })},
        {"BoardNameCutAt70", chain_with(22, std::string(80, 'b')), with([](CallFields& f) {
             f.bbs_name = std::string(70, 'b');
         })},
        {"SysopBlanksDropped", chain_with(23, "ANN MARIE  LEE"), with([](CallFields& f) {
             f.sysop_first = "ANN";
             f.sysop_last = "MARIELEE";
         })},
        {"EndsAfterLine2", join(typical_lines(), 2), [] {
             CallFields f;
             f.user_first = "JOHN";
             f.user_last = "SMITH";
             f.graphics_level = 3;
             f.ansi_on = true;
             f.com_port = 0;
             return f;
         }()},
        {"LfLineEndsAndCtrlZ", "1\nANN LEE\n\n\n\n\n\n\n\n\n10\n\n\n0\n0\n600.00\x1A" "garbage\r\n", [] {
             // Bare line feeds end lines too, and Ctrl-Z ends the file: 600.00 is the last line
             // read, ten minutes, and the text after it is ignored.
             CallFields f;
             f.user_first = "ANN";
             f.user_last = "LEE";
             f.access_level = 10;
             f.graphics_level = 1;
             f.local_mode = true;
             f.time_left = 10;
             f.com_port = 0;
             return f;
         }()},
    };
}
// clang-format on

class ChainTxtReader : public testing::TestWithParam<ChainCase> {};

TEST_P(ChainTxtReader, FillsCallFields)
{
    const ChainCase& c = GetParam();
    testing_pc::TestPc pc;
    pc.write_file("CHAIN.TXT", c.content);
    // Values unlike the file's, so Typical passes only if the reader overwrites the board and
    // sysop names. They must be set before the reader runs.
    const testing_pc::RunEnd code = testing_pc::run_reader(pc, ecla::read_chain_txt, [] {
        ecla::ctx.call.bbs_name = "Config Board";
        ecla::ctx.call.sysop_first_name = "NORDO";
        ecla::ctx.call.sysop_last_name = "VELTA";
        ecla::ctx.call.local_mode = true;
    });
    EXPECT_EQ(code, testing_pc::RunEnd::returned());
    EXPECT_EQ(testing_pc::call_fields(ecla::ctx.call), c.expected);
    EXPECT_EQ(testing_pc::screen_text(pc), "Opening file \"Chain.txt\"\n");
    testing_pc::export_seed("fuzz_chain_txt", c.name, c.content);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChainTxtReader, testing::ValuesIn(chain_cases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
