/*
 * Checks how ecla::read_dorinfo picks its DORINFO file and what it stores from it. The first
 * command-line parameter selects the file name and the node number, and dorinfo() builds twelve
 * lines of content for it. Expected records start from remote() and are adjusted by local() and
 * with(), so each row shows only what differs. The parameterised test covers the contents, and two
 * separate tests cover the choice between numbered and letter names and the fields the reader must
 * not touch.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "door/drop_file_support.h"
#include "door/drop_files.h"

namespace {

using testing_pc::CallFields;
using testing_pc::dos_lines;

struct DorinfoCase {
    std::string name;
    std::string parameter; // first command-line parameter, none when empty
    bool color1_mode = false;
    std::string file_name;
    std::string content;
    CallFields expected;
};

// Keeps GoogleTest's failure output to the case name rather than the file content.
std::ostream& operator<<(std::ostream& out, const DorinfoCase& c) { return out << c.name; }

// Lines 1 to 12 of a DORINFO file, with the port line, the speed line and lines 7, 8, 10 to 12 given.
std::string dorinfo(std::string_view port, std::string_view speed, std::string_view first = "john",
                    std::string_view last = "smith", std::string_view graphics = "1", std::string_view access = "100",
                    std::string_view minutes = "45")
{
    return dos_lines(
        {"THE BOARD", "JANE", "SYSOP", port, speed, " 0", first, last, "PARIS", graphics, access, minutes});
}

CallFields remote(int port, int baud, int graphics = 2, int node = 0)
{
    CallFields f;
    f.user_first = "JOHN";
    f.user_last = "SMITH";
    f.com_port = port;
    f.baud_rate = baud;
    f.graphics_level = graphics;
    f.access_level = 100;
    f.time_left = 45;
    f.node_number = node;
    return f;
}

// Marks the call local without clearing port or speed, because a local call can keep either: COM0
// with 2400 BAUD still stores 2400, and COM1 with speed 0 still stores port 1.
CallFields local(CallFields f)
{
    f.local_mode = true;
    return f;
}

CallFields with(CallFields f, const std::function<void(CallFields&)>& change)
{
    change(f);
    return f;
}

// Ten characters longer than the 30 that a stored name keeps.
const std::string long_name(40, 'q');

std::vector<DorinfoCase> dorinfo_cases()
{
    // In a speed line with BAUD, the character just before that word is dropped: "2400 BAUD" loses
    // its blank and gives 2400, "2400BAUD" loses a digit and gives 240. Without BAUD only a bare
    // number counts. The node keeps its low byte, 300 - 256 = 44, and letter names start at A for
    // node 10, so 35 is Z.
    return {
        {"NoParameterReadsDorinfoDef", "", false, "DORINFO.DEF", dorinfo("COM2", "2400 BAUD,N,8,1"), remote(2, 2400)},
        {"ParameterNamesFileAndNodeAnyCase", "1", false, "dorinfo1.def", dorinfo("COM2", "2400 BAUD,N,8,1"),
         remote(2, 2400, 2, 1)},
        {"NodeKeepsLowByte", "300", false, "DORINFO300.DEF", dorinfo("COM1", "9600 BAUD"), remote(1, 9600, 2, 44)},
        {"NonNumericParameterNodeZero", "x", false, "DORINFOx.DEF", dorinfo("COM1", "9600 BAUD"), remote(1, 9600)},
        {"OneDotIsPartOfTheName", "x.y", false, "DORINFOx.y.DEF", dorinfo("COM1", "9600 BAUD"), remote(1, 9600)},
        {"FiveDigitSpeed", "", false, "DORINFO.DEF", dorinfo("COM1", "19200 BAUD"), remote(1, 19200)},
        {"SpeedAbove32767", "", false, "DORINFO.DEF", dorinfo("COM1", "38400 BAUD,N,8,1"), remote(1, 38400)},
        {"LowerCaseBaud", "", false, "DORINFO.DEF", dorinfo("COM1", "2400 baud"), remote(1, 2400)},
        {"NoSeparatorLosesLastDigit", "", false, "DORINFO.DEF", dorinfo("COM1", "2400BAUD"), remote(1, 240)},
        // Today's boards write the speed as a bare number.
        {"BareNumberIsTheSpeed", "", false, "DORINFO.DEF", dorinfo("COM1", "57600"), remote(1, 57600)},
        {"BareNumberBetweenBlanks", "", false, "DORINFO.DEF", dorinfo("COM2", " 19200 "), remote(2, 19200)},
        {"BareZeroIsLocal", "", false, "DORINFO.DEF", dorinfo("COM1", "0"), local(remote(1, 0))},
        {"NumberWithTextButNoBaudIsLocal", "", false, "DORINFO.DEF", dorinfo("COM1", "38400,N,8,1"),
         local(remote(1, 0))},
        {"NumberWithAWordIsLocal", "", false, "DORINFO.DEF", dorinfo("COM1", "38400 BPS"), local(remote(1, 0))},
        {"EmptySpeedLineIsLocal", "", false, "DORINFO.DEF", dorinfo("COM1", ""), local(remote(1, 0))},
        // Nodes 10 to 35 in the letter name boards give them when the numbered file is not there.
        {"NodeTenAsLetterA", "10", false, "DORINFOA.DEF", dorinfo("COM1", "57600"), remote(1, 57600, 2, 10)},
        {"NodeThirtyFiveAsLetterZ", "35", false, "dorinfoz.def", dorinfo("COM1", "2400 BAUD"), remote(1, 2400, 2, 35)},
        {"NodeTenNumbered", "10", false, "DORINFO10.DEF", dorinfo("COM1", "2400 BAUD"), remote(1, 2400, 2, 10)},
        {"ZeroBaudIsLocal", "", false, "DORINFO.DEF", dorinfo("COM1", "0 BAUD,N,8,1"), local(remote(1, 0))},
        {"LocalWithoutBaudIsLocal", "", false, "DORINFO.DEF", dorinfo("COM1", "LOCAL"), local(remote(1, 0))},
        {"LocalBaudIsLocal", "", false, "DORINFO.DEF", dorinfo("COM1", "local BAUD"), local(remote(1, 0))},
        {"BaudAtStartIsLocal", "", false, "DORINFO.DEF", dorinfo("COM1", " BAUD"), local(remote(1, 0))},
        {"Com0IsLocal", "", false, "DORINFO.DEF", dorinfo("COM0", "2400 BAUD"), local(remote(0, 2400))},
        {"PortLocalIsLocal", "", false, "DORINFO.DEF", dorinfo("LOCAL", "2400 BAUD"), local(remote(0, 2400))},
        {"ShortPortLineIsLocal", "", false, "DORINFO.DEF", dorinfo("CO", "2400 BAUD"), local(remote(0, 2400))},
        {"GraphicsZeroGivesOne", "", false, "DORINFO.DEF", dorinfo("COM1", "2400 BAUD", "john", "smith", "0"),
         remote(1, 2400, 1)},
        {"GraphicsTwoGivesThree", "", false, "DORINFO.DEF", dorinfo("COM1", "2400 BAUD", "john", "smith", "2"),
         remote(1, 2400, 3)},
        {"Color1ModeCountsOneMore", "", true, "DORINFO.DEF", dorinfo("COM1", "2400 BAUD"), remote(1, 2400, 3)},
        {"BlanksAroundNumbers", "", false, "DORINFO.DEF",
         dorinfo("COM1", "2400 BAUD", "john", "smith", "  1  ", " 100 ", "\x20 45\x20"), remote(1, 2400)},
        {"StrayCharacterReadsZero", "", false, "DORINFO.DEF",
         dorinfo("COM1", "2400 BAUD", "john", "smith", "1.", "100x", "45 min"),
         with(remote(1, 2400, 1),
              [](CallFields& f) {
                  // A number with anything but blanks around it reads as 0 as a whole, not up to
                  // the stray character. The graphics "1." therefore becomes 0 + 1 = 1, the level
                  // passed to remote() above.
                  f.access_level = 0;
                  f.time_left = 0;
              })},
        {"NegativeMinutes", "", false, "DORINFO.DEF", dorinfo("COM1", "2400 BAUD", "john", "smith", "1", "100", "-5"),
         with(remote(1, 2400), [](CallFields& f) { f.time_left = -5; })},
        {"NamesCutAt30AndUpperCased", "", false, "DORINFO.DEF",
         dorinfo("COM1", "2400 BAUD", long_name, "van " + long_name),
         with(remote(1, 2400),
              [](CallFields& f) {
                  f.user_first = std::string(30, 'Q');
                  // The blank counts towards the 30 characters: the four of "VAN " leave room for
                  // 26 of the 40 letters.
                  f.user_last = "VAN " + std::string(26, 'Q');
              })},
        {"AccentedLettersKept", "", false, "DORINFO.DEF", dorinfo("COM1", "2400 BAUD", "h\x82l\x8Ane", "m\x81ller"),
         with(remote(1, 2400),
              [](CallFields& f) {
                  // Upper-casing changes only the ASCII letters; bytes above 7F, such as 82 and
                  // 8A, pass through unchanged.
                  f.user_first = "H\x82L\x8ANE";
                  f.user_last = "M\x81LLER";
              })},
        {"LfLineEnds", "", false, "DORINFO.DEF", "B\nS\nS\nCOM3\n14400 BAUD\n0\nann\nlee\nX\n2\n20\n30\n",
         with(remote(3, 14400, 3),
              [](CallFields& f) {
                  f.user_first = "ANN";
                  f.user_last = "LEE";
                  f.access_level = 20;
                  f.time_left = 30;
              })},
        {"EndsAfterLine8", "", false, "DORINFO.DEF", dos_lines({"B", "S", "S", "COM2", "2400 BAUD", "0", "ann", "lee"}),
         with(remote(2, 2400, 1),
              [](CallFields& f) {
                  f.user_first = "ANN";
                  f.user_last = "LEE";
                  f.access_level = 0;
                  f.time_left = 0;
              })},
        {"EndsAfterLine2", "", false, "DORINFO.DEF", dos_lines({"B", "S"}),
         with(local(remote(0, 0, 1)),
              [](CallFields& f) {
                  // With no port or speed line both values are 0 and the call is local; the names
                  // are empty, not those of remote().
                  f.user_first = f.user_last = "";
                  f.access_level = 0;
                  f.time_left = 0;
              })},
        {"CtrlZEndsFile", "", false, "DORINFO.DEF",
         dos_lines({"B", "S", "S", "COM2", "2400 BAUD"}) + "\x1A" + "0\r\nann\r\n",
         with(remote(2, 2400, 1),
              [](CallFields& f) {
                  f.user_first = f.user_last = "";
                  f.access_level = 0;
                  f.time_left = 0;
              })},
    };
}

class DorinfoReader : public testing::TestWithParam<DorinfoCase> {};

TEST_P(DorinfoReader, FillsCallFields)
{
    const DorinfoCase& c = GetParam();
    testing_pc::TestPc pc;
    pc.write_file(c.file_name, c.content);
    const testing_pc::RunEnd code = testing_pc::run_reader(pc, ecla::read_dorinfo, [&] {
        // An empty string stands for no parameter at all, so the list is left untouched rather
        // than given an empty entry.
        if (!c.parameter.empty()) pc.machine.dos().program().parameters = {c.parameter};
        ecla::ctx.config.color1_mode = c.color1_mode;
        // Differs from every expected access level, so a reader that skipped the field would be
        // caught even where 0 is expected.
        ecla::ctx.call.access_level = 7;
    });
    EXPECT_EQ(code, testing_pc::RunEnd::returned());
    EXPECT_EQ(testing_pc::call_fields(ecla::ctx.call), c.expected);
    EXPECT_EQ(testing_pc::screen_text(pc), "") << "a DORINFO file that opens is read without a word";
    // The seed begins with one byte that describes the run: bit 0 is color1_mode and the bits
    // above it hold the parameter length. Parameter "300" without the mode gives 3 << 1 = 6. The
    // parameter and the file content follow, so the length tells where one ends and the other
    // starts.
    const std::string flags(1, static_cast<char>((c.color1_mode ? 1 : 0) | c.parameter.size() << 1));
    testing_pc::export_seed("fuzz_dorinfo", c.name, flags + c.parameter + c.content);
}

// The case name becomes part of the test name, so it must be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, DorinfoReader, testing::ValuesIn(dorinfo_cases()),
                         [](const auto& info) { return info.param.name; });

// The numbered name comes first; the letter name is only looked for when it is not there, and a
// node beyond 35 has no letter.
TEST(DorinfoReader, TheNumberedFileWinsOverTheLetterName)
{
    struct Case {
        const char* node;
        std::vector<std::pair<std::string, std::string>> files;
        testing_pc::RunEnd end;
        // Compared only when the reader returns; rows that halt carry 0 as a filler.
        int port;
    };
    // COM2 in the numbered file and COM3 in the letter file tell which one was read. Node 11 would
    // need the letter B, 36 is past Z and 9 is below A, so a lone DORINFOA.DEF must not satisfy
    // them and the reader halts.
    const Case cases[] = {
        {"10",
         {{"DORINFO10.DEF", dorinfo("COM2", "2400 BAUD")}, {"DORINFOA.DEF", dorinfo("COM3", "2400 BAUD")}},
         testing_pc::RunEnd::returned(),
         2},
        {"11", {{"DORINFOA.DEF", dorinfo("COM3", "2400 BAUD")}}, testing_pc::RunEnd::halted(0), 0},
        {"36", {{"DORINFOA.DEF", dorinfo("COM3", "2400 BAUD")}}, testing_pc::RunEnd::halted(0), 0},
        {"9", {{"DORINFOA.DEF", dorinfo("COM3", "2400 BAUD")}}, testing_pc::RunEnd::halted(0), 0},
    };
    for (const Case& c : cases) {
        // A new PC for each row, so that files written for one node are not found by the next.
        testing_pc::TestPc pc;
        for (const auto& [name, content] : c.files) pc.write_file(name, content);
        const testing_pc::RunEnd end =
            testing_pc::run_reader(pc, ecla::read_dorinfo, [&] { pc.machine.dos().program().parameters = {c.node}; });
        EXPECT_EQ(end, c.end) << c.node;
        if (end == testing_pc::RunEnd::returned()) {
            EXPECT_EQ(ecla::ctx.call.com_port, c.port) << c.node;
        }
    }
}

TEST(DorinfoReader, KeepsFieldsItDoesNotRead)
{
    testing_pc::TestPc pc;
    pc.write_file("DORINFO.DEF", dorinfo("COM2", "2400 BAUD"));
    EXPECT_EQ(testing_pc::run_reader(pc, ecla::read_dorinfo,
                                     [] {
                                         ecla::ctx.call.bbs_name = "Config Board";
                                         ecla::ctx.call.sysop_first_name = "NORDO";
                                         ecla::ctx.call.ansi_on = true;
                                     }),
              testing_pc::RunEnd::returned());
    EXPECT_EQ(ecla::ctx.call.bbs_name, "Config Board");
    EXPECT_EQ(ecla::ctx.call.sysop_first_name, "NORDO");
    EXPECT_TRUE(ecla::ctx.call.ansi_on);
}

} // namespace
