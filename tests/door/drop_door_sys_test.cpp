/*
 * Checks how ecla::read_door_sys turns the text of a DOOR.SYS into call fields. A DoorSysLines
 * holds the lines that vary, door_sys() lays them out at their fixed positions, and expected()
 * gives the fields that the default lines must produce. A row of door_sys_cases() changes one side
 * through with() and the other through expected(), so it states only its difference. The
 * parameterised test writes the content to a test PC, runs the reader and compares the record and
 * the screen; it also offers the content as a fuzz seed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "door/drop_file_support.h"
#include "door/drop_files.h"

namespace {

using testing_pc::CallFields;

struct DoorSysCase {
    std::string name;
    std::string file_name;
    std::string content;
    CallFields expected;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case name instead of
// the whole file content.
std::ostream& operator<<(std::ostream& out, const DoorSysCase& c) { return out << c.name; }

struct DoorSysLines {
    // These defaults and the values in expected() describe the same call: COM2: is port 2, GR is
    // graphics level 3 with ANSI on. Change one side and the other has to follow.
    std::string port = "COM2:", speed = "38400", node = "4", name = "JOHN SMITH", level = "110", minutes = "60",
                graphics = "GR";
    int count = 52;
    std::string end = "\r\n";
};

// A DOOR.SYS of `count` lines as boards write it, with the lines the reader takes as given.
// clang-format off
std::string door_sys(const DoorSysLines& l)
{
    std::vector<std::string> lines{l.port, l.speed, "8", l.node, "38400", "Y", "Y", "Y", "Y", l.name,
                                   "PARIS, FRANCE", "01 23 45 67 89", "01 98 76 54 32", "SECRET", l.level, "27",
                                   "01/02/26", "3600", l.minutes, l.graphics, "23", "N", "1,2,3,4,5,6,7", "7",
                                   "12/31/99", "12", "Z", "0", "0", "0", "9999"};
    while (static_cast<int>(lines.size()) < 52) lines.push_back("0");
    // Cuts the padded 52 lines to the wanted length; a count above 52 would add empty lines, so
    // the longer-file case appends its own text.
    lines.resize(static_cast<std::size_t>(l.count));
    std::string out;
    for (const std::string& line : lines) out += line + l.end;
    return out;
}
// clang-format on

DoorSysLines with(const std::function<void(DoorSysLines&)>& change)
{
    DoorSysLines l;
    change(l);
    return l;
}

CallFields expected(const std::function<void(CallFields&)>& change = {})
{
    CallFields f;
    f.user_first = "JOHN";
    f.user_last = "SMITH";
    f.com_port = 2;
    f.baud_rate = 38400;
    f.node_number = 4;
    f.access_level = 110;
    f.time_left = 60;
    f.graphics_level = 3;
    f.ansi_on = true;
    // Runs last so that a case can override any default; the default argument is an empty
    // function, which must not be called.
    if (change) change(f);
    return f;
}

void no_colour(CallFields& f)
{
    f.graphics_level = 1;
    f.ansi_on = false;
}

// clang-format off
std::vector<DoorSysCase> door_sys_cases()
{
    // Numbers at the edges: speed 115200 keeps its low 16 bits, 115200 - 65536 = 49664, while
    // 40000 minutes stop at 32767.
    return {
        {"FiftyTwoLines", "DOOR.SYS", door_sys({}), expected()},
        {"ShortThirtyOneLineForm", "DOOR.SYS", door_sys(with([](DoorSysLines& l) { l.count = 31; })), expected()},
        {"LongerFileLowerCaseName", "door.sys", door_sys(with([](DoorSysLines& l) { l.count = 52; })) + "EXTRA\r\nLINES\r\n",
         expected()},
        {"LfOnly", "DOOR.SYS", door_sys(with([](DoorSysLines& l) { l.end = "\n"; })), expected()},
        {"Com0IsLocal", "DOOR.SYS", door_sys(with([](DoorSysLines& l) {
             l.port = "COM0:";
             l.speed = "0";
         })),
         expected([](CallFields& f) {
             f.com_port = 0;
             f.local_mode = true;
             f.baud_rate = 0;
         })},
        {"NoGraphics", "DOOR.SYS", door_sys(with([](DoorSysLines& l) { l.graphics = "NG"; })), expected(no_colour)},
        {"SevenBitIsNoColour", "DOOR.SYS", door_sys(with([](DoorSysLines& l) { l.graphics = "7E"; })), expected(no_colour)},
        {"GraphicsAnyCase", "DOOR.SYS", door_sys(with([](DoorSysLines& l) { l.graphics = "gr"; })), expected()},
        {"MixedCaseNameKept", "DOOR.SYS", door_sys(with([](DoorSysLines& l) { l.name = "Marie de la Tour"; })),
         expected([](CallFields& f) {
             // The name is split at its first blank, so the later words all go to the last name,
             // and the case of the letters stays.
             f.user_first = "Marie";
             f.user_last = "de la Tour";
         })},
        {"SpeedKeepsLowBits", "DOOR.SYS", door_sys(with([](DoorSysLines& l) { l.speed = "115200"; })),
         expected([](CallFields& f) { f.baud_rate = 115200 & 0xFFFF; })},
        {"HugeMinutesTakeTheTimesEnd", "DOOR.SYS", door_sys(with([](DoorSysLines& l) { l.minutes = "40000"; })),
         expected([](CallFields& f) { f.time_left = 32767; })},
        {"NegativeMinutesKept", "DOOR.SYS", door_sys(with([](DoorSysLines& l) { l.minutes = "-3"; })),
         expected([](CallFields& f) { f.time_left = -3; })},
        {"EndsAfterTheName", "DOOR.SYS", door_sys(with([](DoorSysLines& l) { l.count = 10; })),
         expected([](CallFields& f) {
             // Ten lines stop right after the name, so level, minutes and graphics are absent,
             // while port, speed and node keep the values already read.
             f.access_level = 0;
             f.time_left = 0;
             no_colour(f);
         })},
        {"JunkIsALocalCallOfNobody", "DOOR.SYS", "\x01\x02\x03\r\nfast\r\n\xFF\xFE",
         expected([](CallFields& f) {
             // Drops the JOHN SMITH defaults first, since nothing in the junk gives a name, speed
             // or node.
             f = CallFields{};
             f.com_port = 0;
             f.local_mode = true;
             no_colour(f);
         })},
    };
}
// clang-format on

class DoorSysReader : public testing::TestWithParam<DoorSysCase> {};

TEST_P(DoorSysReader, FillsCallFields)
{
    const DoorSysCase& c = GetParam();
    testing_pc::TestPc pc;
    pc.write_file(c.file_name, c.content);
    const testing_pc::RunEnd code =
        testing_pc::run_reader(pc, ecla::read_door_sys, [] { ecla::ctx.call.bbs_name = "Config Board"; });
    EXPECT_EQ(code, testing_pc::RunEnd::returned());
    // The rows leave the board name empty, so the name set before the run is put into a copy here;
    // the reader must leave it alone.
    EXPECT_EQ(testing_pc::call_fields(ecla::ctx.call), [&] {
        CallFields f = c.expected;
        f.bbs_name = "Config Board";
        return f;
    }());
    EXPECT_EQ(testing_pc::screen_text(pc), "Opening file \"Door.sys\"\n");
    testing_pc::export_seed("fuzz_door_sys", c.name, c.content);
}

INSTANTIATE_TEST_SUITE_P(Cases, DoorSysReader, testing::ValuesIn(door_sys_cases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
