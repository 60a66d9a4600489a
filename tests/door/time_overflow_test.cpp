/*
 * Checks that six readers of caller data treat minutes too large or too small for a signed 16-bit
 * time in the same way. Each source pairs a reader with a function that places a minutes text in
 * otherwise valid input, and the test runs every reader over the whole list of values. Results are
 * read from ecla::ctx.call.time_left after each run.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <string>
#include <vector>

#include "door/drop_file_support.h"
#include "door/drop_files.h"

namespace {

using testing_pc::dos_lines;

// A reader and where it takes the caller's minutes from.
struct MinutesSource {
    std::string name;
    // Readers take no arguments and return nothing; their result is left in ecla::ctx.
    void (*reader)();
    std::string file_name;                                  // empty: the command line
    std::function<std::string(const std::string&)> content; // the file, or parameter 3
};
std::ostream& operator<<(std::ostream& os, const MinutesSource& s) { return os << s.name; }

struct OverflowCase {
    std::string minutes;
    int expected;
};

const std::vector<MinutesSource>& sources()
{
    static const std::vector<MinutesSource> all{
        {"Dorinfo", ecla::read_dorinfo, "DORINFO.DEF",
         [](const std::string& m) {
             return dos_lines({"B", "S", "S", "COM1", "2400 BAUD", "0", "ann", "lee", "X", "1", "10", m});
         }},
        {"InfoBbs", ecla::read_info_bbs, "INFO.BBS",
         [](const std::string& m) {
             return dos_lines({"ANN LEE", "2400", "1", "10", "FALSE", "x", m, "TRUE", "x"});
         }},
        {"CallinfoBbs", ecla::read_callinfo_bbs, "CALLINFO.BBS",
         [](const std::string& m) {
             return dos_lines({"ANN LEE", "x", "x", "10", m, "COLOR"});
         }},
        {"EditParameters", ecla::read_edit_params, "", [](const std::string& m) { return m; }},
        {"Door32Sys", ecla::read_door32_sys, "door32.sys",
         [](const std::string& m) {
             return dos_lines({"0", "0", "0", "B", "1", "Ann Lee", "", "10", m, "1", "1"});
         }},
        {"DoorSys", ecla::read_door_sys, "DOOR.SYS",
         [](const std::string& m) {
             return dos_lines({"COM0:", "0", "8", "1", "0",  "Y", "Y", "Y", "Y", "ANN LEE",
                               "x",     "x", "x", "x", "10", "1", "x", "0", m,   "GR"});
         }},
    };
    return all;
}

// Kept to the low 16 bits, 40000 would turn into -25536 and -40000 into 25536. The values 32767
// and 32768 sit on both sides of the upper end, and -32768 is the lower end itself.
const std::vector<OverflowCase> overflow_cases{
    {"40000", 32767}, {"99999", 32767}, {"2147483647", 32767}, {"32767", 32767}, {"32768", 32767}, {"-32768", -32768},
    {"-5", -5},       {"0", 0},         {"-40000", -32768},
};

class MinutesBeyondTheTime : public testing::TestWithParam<MinutesSource> {};

// Minutes that fit the signed 16-bit time are kept as they are, sign included; beyond it they take
// its nearest end instead of wrapping into a time of the other sign.
TEST_P(MinutesBeyondTheTime, TakeTheNearestEndOfTheTime)
{
    const MinutesSource& s = GetParam();
    for (const OverflowCase& c : overflow_cases) {
        // A new PC for each value, so no file from the value before is left on it.
        testing_pc::TestPc pc;
        const std::string content = s.content(c.minutes);
        if (!s.file_name.empty()) pc.write_file(s.file_name, content);
        EXPECT_EQ(testing_pc::run_reader(pc, s.reader,
                                         [&] {
                                             // Without a file the minutes are the third parameter,
                                             // after a port and a speed.
                                             if (s.file_name.empty())
                                                 pc.machine.dos().program().parameters = {"1", "2400", content};
                                         }),
                  testing_pc::RunEnd::returned());
        // One test covers all the values, so the message has to name the one that failed.
        EXPECT_EQ(ecla::ctx.call.time_left, c.expected) << s.name << " minutes " << c.minutes;
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, MinutesBeyondTheTime, testing::ValuesIn(sources()),
                         [](const auto& info) { return info.param.name; });

} // namespace
