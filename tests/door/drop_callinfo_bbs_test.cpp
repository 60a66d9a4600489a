/*
 * Builds CALLINFO.BBS texts, lets read_callinfo_bbs read them on a test PC and compares the call
 * record with the expected one. callinfo() makes the input and fields() the matching result, so a
 * table row shows just what differs from a typical caller. The parametrized test runs one row at a
 * time and also checks the screen message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "door/drop_file_support.h"
#include "door/drop_files.h"

namespace {

using testing_pc::CallFields;

struct CallinfoCase {
    std::string name;
    std::string content;
    CallFields expected;
};

std::ostream& operator<<(std::ostream& out, const CallinfoCase& c) { return out << c.name; }

// A CALLINFO.BBS file whose first `count` lines are written.
std::string callinfo(std::string_view colour, std::string_view remote, std::string_view port, std::size_t count = 31,
                     std::string_view name = "JOHN SMITH")
{
    std::vector<std::string> lines(31, "x");
    lines[0] = name;
    lines[3] = "10";
    lines[4] = "60";
    lines[5] = colour;
    lines[27] = remote;
    lines[28] = port;
    lines[30] = "9600";
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += lines[i] + "\r\n";
    return out;
}

CallFields fields(bool local, bool colour, int port, const std::function<void(CallFields&)>& change = {})
{
    CallFields f;
    f.user_first = "JOHN";
    f.user_last = "SMITH";
    f.access_level = 10;
    f.time_left = 60;
    f.graphics_level = colour ? 3 : 1;
    f.ansi_on = colour;
    f.local_mode = local;
    f.com_port = port;
    f.baud_rate = 9600;
    // Calling an empty std::function throws, so the default argument needs this test.
    if (change) change(f);
    return f;
}

std::vector<CallinfoCase> callinfo_cases()
{
    return {
        {"RemoteColour", callinfo("COLOR", "REMOTE", "COM2"), fields(false, true, 2)},
        {"FlagsUpperCased", callinfo("color", "remote", "com1"), fields(false, true, 1)},
        {"MonoIsNoColour", callinfo("MONO", "REMOTE", "COM2"), fields(false, false, 2)},
        {"LocalFlag", callinfo("COLOR", "LOCAL", "COM2"), fields(true, true, 2)},
        {"EmptyRemoteFlagIsLocal", callinfo("COLOR", "", "COM2"), fields(true, true, 2)},
        {"PortDigitAloneIsZero", callinfo("COLOR", "REMOTE", "2"), fields(false, true, 0)},
        {"PortLetterIsZero", callinfo("COLOR", "REMOTE", "COMX"), fields(false, true, 0)},
        {"NameSplitAtFirstBlank", callinfo("COLOR", "REMOTE", "COM2", 31, "JOHN VAN DYKE"),
         fields(false, true, 2, [](CallFields& f) { f.user_last = "VAN DYKE"; })},
        {"EndsAfterLine27IsLocal", callinfo("COLOR", "REMOTE", "COM2", 27),
         fields(true, true, 0, [](CallFields& f) { f.baud_rate = 0; })},
        {"EndsAfterLine5", callinfo("COLOR", "REMOTE", "COM2", 5),
         fields(true, false, 0, [](CallFields& f) { f.baud_rate = 0; })},
    };
}

class CallinfoBbsReader : public testing::TestWithParam<CallinfoCase> {};

TEST_P(CallinfoBbsReader, FillsCallFields)
{
    const CallinfoCase& c = GetParam();
    testing_pc::TestPc pc;
    pc.write_file("CALLINFO.BBS", c.content);
    const testing_pc::RunEnd code = testing_pc::run_reader(pc, ecla::read_callinfo_bbs);
    EXPECT_EQ(code, testing_pc::RunEnd::returned());
    EXPECT_EQ(testing_pc::call_fields(ecla::ctx.call), c.expected);
    // An exact match, so an extra message from the reader fails the case.
    EXPECT_EQ(testing_pc::screen_text(pc), "Opening file \"Callinfo.bbs\"\n");
    testing_pc::export_seed("fuzz_callinfo_bbs", c.name, c.content);
}

INSTANTIATE_TEST_SUITE_P(Cases, CallinfoBbsReader, testing::ValuesIn(callinfo_cases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
