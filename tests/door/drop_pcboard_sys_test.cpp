/*
 * Feeds 128-byte PCBoard 14 records to ecla::read_pcboard_sys and checks both the global call
 * record and the three lines the reader prints. Record and with() build the file, fields() the
 * expected call and screen() the expected text, all starting from the same typical caller. The
 * screen shows raw values beside the values taken from them, so a row can tell a misread field
 * from a corrected one. A last test covers a file one byte short.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "door/drop_file_support.h"
#include "door/drop_files.h"

namespace {

using testing_pc::CallFields;

// A 128-byte PCBoard 14 record of blanks with the fields the reader takes.
struct Record {
    char graphics = 'Y';
    // Must be at least five characters long: bytes() swaps five bytes for this text, and a shorter
    // one would pull all later fields forward.
    std::string speed = "2400 ";
    std::string first_name = "JOHN";
    std::string full_name = "JOHN SMITH";
    int minutes = 45;
    char port = '1';
    // Fills the bytes that no field covers, including those behind a short name, so it decides how
    // names are padded.
    char filler = ' ';

    std::string bytes() const
    {
        std::string r(128, filler);
        r[11] = graphics;
        r.replace(18, 5, speed.substr(0, 5));
        r.replace(25, first_name.size(), first_name);
        r.replace(84, full_name.size(), full_name);
        // Low byte first: 0x1234 is stored as 0x34, 0x12 and comes back as 4660. A value of -1 is
        // stored as two 0xFF bytes, which the reader takes as -1 but prints as 65535.
        r[109] = static_cast<char>(minutes & 0xFF);
        r[110] = static_cast<char>(minutes >> 8 & 0xFF);
        r[125] = port;
        return r;
    }
};

struct PcboardCase {
    std::string name;
    std::string content;
    CallFields expected;
    std::string screen;
};

std::ostream& operator<<(std::ostream& out, const PcboardCase& c) { return out << c.name; }

Record with(const std::function<void(Record&)>& change)
{
    Record r;
    change(r);
    return r;
}

// The access level of 50 is not in the record: the setup stores 255, and the reader has to replace
// it.
CallFields fields(const std::function<void(CallFields&)>& change = {})
{
    CallFields f;
    f.user_first = "JOHN";
    f.user_last = "SMITH";
    f.com_port = 1;
    f.baud_rate = 2400;
    f.graphics_level = 3;
    f.time_left = 45;
    f.access_level = 50;
    if (change) change(f);
    return f;
}

// The port line shows the character from the file, then the port in use. The baud line shows the
// first four speed characters, then the number read from the field and an error position, 0 for
// none. That number is printed before short speeds are corrected: 120 shows as 120 while the call
// gets 1200.
std::string screen(std::string_view port, std::string_view baud, std::string_view minutes = "45")
{
    return "      Port:" + std::string(port) + "\n      Baud:" + std::string(baud) +
           "\n  Time Left:" + std::string(minutes) + "\n";
}

// A letter in fifth place does not spoil the speed, as 9600x still gives 9600. Of the short
// speeds, 120 and 240 become 1200 and 2400, but 300 stays 300. Bytes after the first 128 have no
// effect.
std::vector<PcboardCase> pcboard_cases()
{
    return {
        {"FourDigitsAndBlank", Record{}.bytes(), fields(), screen("1 - 1", "2400 - 2400 Err:0")},
        {"FiveDigits", with([](Record& r) { r.speed = "19200"; }).bytes(),
         fields([](CallFields& f) { f.baud_rate = 19200; }), screen("1 - 1", "1920 - 19200 Err:0")},
        {"Speed38400", with([](Record& r) { r.speed = "38400"; }).bytes(),
         fields([](CallFields& f) { f.baud_rate = 38400; }), screen("1 - 1", "3840 - 38400 Err:0")},
        {"LocalText", with([](Record& r) { r.speed = "Local"; }).bytes(), fields([](CallFields& f) {
             // A speed that is not a number makes the call local and clears the port too, although
             // the record names port 1. Err:1 points at the L.
             f.baud_rate = 0;
             f.com_port = 0;
             f.local_mode = true;
         }),
         screen("1 - 0", "Loca - 0 Err:1")},
        {"FourDigitsAndLetter", with([](Record& r) { r.speed = "9600x"; }).bytes(),
         fields([](CallFields& f) { f.baud_rate = 9600; }), screen("1 - 1", "9600 - 9600 Err:0")},
        {"ThreeDigitsAndBlanksAccepted", with([](Record& r) { r.speed = "300  "; }).bytes(),
         fields([](CallFields& f) { f.baud_rate = 300; }), screen("1 - 1", "300  - 300 Err:0")},
        {"ShortSpeed120Becomes1200", with([](Record& r) { r.speed = "120  "; }).bytes(),
         fields([](CallFields& f) { f.baud_rate = 1200; }), screen("1 - 1", "120  - 120 Err:0")},
        {"Speed240Becomes2400", with([](Record& r) { r.speed = "00240"; }).bytes(), fields(),
         screen("1 - 1", "0024 - 240 Err:0")},
        {"BlankInsideSpeedFails", with([](Record& r) { r.speed = "24 00"; }).bytes(), fields([](CallFields& f) {
             // The blank in third place stops the number, hence Err:3, and the 24 before it is not
             // kept.
             f.baud_rate = 0;
             f.com_port = 0;
             f.local_mode = true;
         }),
         screen("1 - 0", "24 0 - 0 Err:3")},
        {"BlankSpeedFails", with([](Record& r) { r.speed = "     "; }).bytes(), fields([](CallFields& f) {
             // With nothing but blanks the error position is 6, one past the five characters.
             f.baud_rate = 0;
             f.com_port = 0;
             f.local_mode = true;
         }),
         screen("1 - 0", "     - 0 Err:6")},
        {"PortZeroIsLocal", with([](Record& r) { r.port = '0'; }).bytes(), fields([](CallFields& f) {
             // Here only the port makes the call local, so the speed keeps its 2400, unlike in the
             // rows where the speed fails.
             f.com_port = 0;
             f.local_mode = true;
         }),
         screen("0 - 0", "2400 - 2400 Err:0")},
        {"PortLetterIsLocal", with([](Record& r) { r.port = 'A'; }).bytes(), fields([](CallFields& f) {
             f.com_port = 0;
             f.local_mode = true;
         }),
         screen("A - 0", "2400 - 2400 Err:0")},
        {"GraphicsN", with([](Record& r) { r.graphics = 'N'; }).bytes(),
         fields([](CallFields& f) { f.graphics_level = 1; }), screen("1 - 1", "2400 - 2400 Err:0")},
        {"Graphics7", with([](Record& r) { r.graphics = '7'; }).bytes(),
         fields([](CallFields& f) { f.graphics_level = 1; }), screen("1 - 1", "2400 - 2400 Err:0")},
        {"GraphicsOtherIsNone", with([](Record& r) { r.graphics = 'y'; }).bytes(),
         fields([](CallFields& f) { f.graphics_level = 1; }), screen("1 - 1", "2400 - 2400 Err:0")},
        {"NamesUpperCased", with([](Record& r) {
                                // The last name is what follows the first blank of the full name,
                                // so VAN DYKE keeps its inner blank. The first name comes from its
                                // own field.
                                r.first_name = "john";
                                r.full_name = "john van dyke";
                            }).bytes(),
         fields([](CallFields& f) { f.user_last = "VAN DYKE"; }), screen("1 - 1", "2400 - 2400 Err:0")},
        {"FullNameWithoutBlank", with([](Record& r) { r.full_name = std::string(25, 'S'); }).bytes(),
         fields([](CallFields& f) { f.user_last = std::string(25, 'S'); }), screen("1 - 1", "2400 - 2400 Err:0")},
        {"NulPadding", with([](Record& r) {
                           // NUL bytes count as padding on both sides of a name: the two in front
                           // of JOHN vanish, and so do those behind it. With no blank in the full
                           // name, all of it becomes the last name.
                           r.filler = '\0';
                           r.first_name = std::string("\0\0JOHN", 6);
                           r.full_name = "JOHNSMITH";
                       }).bytes(),
         fields([](CallFields& f) { f.user_last = "JOHNSMITH"; }), screen("1 - 1", "2400 - 2400 Err:0")},
        {"BlankNamesTrimmedToOneBlank", with([](Record& r) {
                                            // A blank name comes out as a single blank, not as an
                                            // empty string.
                                            r.first_name = "";
                                            r.full_name = "";
                                        }).bytes(),
         fields([](CallFields& f) { f.user_first = f.user_last = " "; }), screen("1 - 1", "2400 - 2400 Err:0")},
        {"MinutesNegative", with([](Record& r) { r.minutes = -1; }).bytes(),
         fields([](CallFields& f) { f.time_left = -1; }), screen("1 - 1", "2400 - 2400 Err:0", "65535")},
        {"MinutesLowByteFirst", with([](Record& r) { r.minutes = 0x1234; }).bytes(),
         fields([](CallFields& f) { f.time_left = 0x1234; }), screen("1 - 1", "2400 - 2400 Err:0", "4660")},
        {"LongerFileReadsFirst128", Record{}.bytes() + std::string(100, 'Z'), fields(),
         screen("1 - 1", "2400 - 2400 Err:0")},
    };
}

class PcboardSysReader : public testing::TestWithParam<PcboardCase> {};

TEST_P(PcboardSysReader, FillsCallFields)
{
    const PcboardCase& c = GetParam();
    testing_pc::TestPc pc;
    // Written in lower case here and in mixed case in the short file test; the reader finds both,
    // as DOS file names ignore case.
    pc.write_file("pcboard.sys", c.content);
    const testing_pc::RunEnd code =
        testing_pc::run_reader(pc, ecla::read_pcboard_sys, [] { ecla::ctx.call.access_level = 255; });
    EXPECT_EQ(code, testing_pc::RunEnd::returned());
    EXPECT_EQ(testing_pc::call_fields(ecla::ctx.call), c.expected);
    EXPECT_EQ(testing_pc::screen_text(pc), c.screen);
    testing_pc::export_seed("fuzz_pcboard_sys", c.name, c.content);
}

INSTANTIATE_TEST_SUITE_P(Cases, PcboardSysReader, testing::ValuesIn(pcboard_cases()),
                         [](const auto& info) { return info.param.name; });

// The last field, the port at offset 125, is still within these 127 bytes, so only the missing
// final byte makes the read fail.
TEST(PcboardSysReader, ShortFileIsReadError100)
{
    testing_pc::TestPc pc;
    pc.write_file("PCBoard.Sys", Record{}.bytes().substr(0, 127));
    const testing_pc::RunEnd code = testing_pc::run_reader(pc, ecla::read_pcboard_sys);
    EXPECT_EQ(code, testing_pc::RunEnd::halted(100));
    EXPECT_EQ(pc.machine.dos().program().runtime_error, 100);
    EXPECT_EQ(testing_pc::call_fields(ecla::ctx.call), CallFields{}) << "nothing is taken from a short record";
}

} // namespace
