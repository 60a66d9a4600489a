/*
 * Feeds 128-byte PCBoard 12 records to ecla::read_pcboard_sys_12 and compares the global call
 * record with the expected fields. Record holds the parts of a typical file, with() alters some of
 * them and bytes() lays them out at their offsets. On the expected side fields() describes the
 * same typical call, and baud(), minutes() and names() vary it. A separate test covers a file too
 * short to hold a record.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "door/drop_file_support.h"
#include "door/drop_files.h"

namespace {

using testing_pc::CallFields;
using testing_pc::mbf_bytes;

// A 128-byte PCBoard 12 record of blanks with the fields the reader takes.
struct Record {
    // One character stands for the speed: 1, 2, 4 and 9 give 1200, 2400, 4800 and 9600, and the
    // other codes tried give 300. A capital L gives 300 as well and marks the call local.
    char speed_code = '2';
    std::string name = "JOHN SMITH";
    char graphics = '1';
    // Seconds, which the reader combines as T72 + T76 - T80: 1000 + 3600 - 1600 = 3000 seconds,
    // the 50 minutes in fields().
    std::string t72 = mbf_bytes(1000), t76 = mbf_bytes(3600), t80 = mbf_bytes(1600);

    std::string bytes() const
    {
        // Each replace puts in as many bytes as it takes out, which keeps the record at 128 and
        // later offsets in place. The time strings must therefore be exactly four bytes long.
        std::string r(128, ' ');
        r[10] = speed_code;
        r.replace(14, name.size(), name);
        r[57] = graphics;
        r.replace(72, 4, t72);
        r.replace(76, 4, t76);
        r.replace(80, 4, t80);
        return r;
    }
};

Record with(const std::function<void(Record&)>& change)
{
    Record r;
    change(r);
    return r;
}

// Only T76 set; T72 and T80 zero.
Record seconds(double t76)
{
    return with([t76](Record& r) {
        r.t72 = r.t80 = mbf_bytes(0);
        r.t76 = mbf_bytes(t76);
    });
}

struct Pcboard12Case {
    std::string name;
    std::string content;
    CallFields expected;
};

std::ostream& operator<<(std::ostream& out, const Pcboard12Case& c) { return out << c.name; }

// The port is not in the record: 3 is what the test's setup stores, and the reader must leave it
// alone. The access level is not set here, so the CallFields default is expected in place of the
// setup's 99.
CallFields fields(const std::function<void(CallFields&)>& change = {})
{
    CallFields f;
    f.user_first = "JOHN";
    f.user_last = "SMITH";
    f.com_port = 3;
    f.baud_rate = 2400;
    f.graphics_level = 3;
    f.time_left = 50;
    if (change) change(f);
    return f;
}

CallFields baud(int rate, bool local = false)
{
    return fields([=](CallFields& f) {
        f.baud_rate = rate;
        f.local_mode = local;
    });
}

CallFields minutes(int m)
{
    return fields([m](CallFields& f) { f.time_left = m; });
}

CallFields names(std::string first, std::string last)
{
    // Capturing by reference works because fields() calls the lambda before it returns, while
    // first and last still exist.
    return fields([&](CallFields& f) {
        f.user_first = first;
        f.user_last = last;
    });
}

// Names are split at the first blank or NUL and upper-cased, and further blanks are dropped, so
// JOHN VAN DYKE gives JOHN and VANDYKE. A leading blank leaves the first name empty. Times are
// rounded to minutes and held within 0 to 255: 90 seconds give 2, 36000 seconds would be 600 and
// give 255, and 1000 + 0 - 1600 is below zero and gives 0.
std::vector<Pcboard12Case> pcboard12_cases()
{
    return {
        {"Typical", Record{}.bytes(), fields()},
        {"Speed1", with([](Record& r) { r.speed_code = '1'; }).bytes(), baud(1200)},
        {"Speed4", with([](Record& r) { r.speed_code = '4'; }).bytes(), baud(4800)},
        {"Speed9", with([](Record& r) { r.speed_code = '9'; }).bytes(), baud(9600)},
        {"SpeedOther", with([](Record& r) { r.speed_code = '3'; }).bytes(), baud(300)},
        {"LocalCall", with([](Record& r) { r.speed_code = 'L'; }).bytes(), baud(300, true)},
        {"LowerCaseLIsNotLocal", with([](Record& r) { r.speed_code = 'l'; }).bytes(), baud(300)},
        {"GraphicsZero", with([](Record& r) { r.graphics = '0'; }).bytes(),
         fields([](CallFields& f) { f.graphics_level = 1; })},
        {"GraphicsOther", with([](Record& r) { r.graphics = 'N'; }).bytes(), fields()},
        {"NameBlanksDropped", with([](Record& r) { r.name = "JOHN VAN DYKE"; }).bytes(), names("JOHN", "VANDYKE")},
        {"NameNulSeparates", with([](Record& r) { r.name = std::string("john\0smith", 10); }).bytes(),
         names("JOHN", "SMITH")},
        {"NameLeadingBlank", with([](Record& r) { r.name = " JOHN"; }).bytes(), names("", "JOHN")},
        {"NameFills25", with([](Record& r) { r.name = std::string(25, 'A'); }).bytes(),
         names(std::string(25, 'A'), "")},
        {"HalfMinuteRoundsUp", seconds(90).bytes(), minutes(2)},
        {"FractionDroppedBeforeTheSum", with([](Record& r) {
                                            // Each value loses its fraction before the sum: 29 + 0
                                            // = 29 seconds round to 0 minutes. Adding first would
                                            // give 30.4 seconds and 1 minute.
                                            r.t76 = mbf_bytes(29.5);
                                            r.t72 = mbf_bytes(0.9);
                                            r.t80 = mbf_bytes(0);
                                        }).bytes(),
         minutes(0)},
        {"Above255Is255", seconds(36000).bytes(), minutes(255)},
        {"Exactly255", seconds(15300).bytes(), minutes(255)},
        {"NegativeIsZero", with([](Record& r) { r.t76 = mbf_bytes(0); }).bytes(), minutes(0)},
        {"NegativeTimeValue", with([](Record& r) { r.t72 = mbf_bytes(-600); }).bytes(), minutes(23)},
        {"ExponentZeroReadsZero", with([](Record& r) {
                                      r.t72 = r.t80 = mbf_bytes(0);
                                      r.t76 = std::string("\xFF\xFF\xFF\x00", 4);
                                  }).bytes(),
         minutes(0)},
        {"HugeValuesClamp", with([](Record& r) {
                                // T72 and T80 hold the same value and cancel out, so T76 alone
                                // decides the result.
                                r.t72 = r.t80 = std::string("\xFF\xFF\x7F\xFF", 4);
                                r.t76 = std::string("\xFF\xFF\xFF\xFF", 4);
                            }).bytes(),
         minutes(0)},
    };
}

class PcboardSys12Reader : public testing::TestWithParam<Pcboard12Case> {};

TEST_P(PcboardSys12Reader, FillsCallFields)
{
    const Pcboard12Case& c = GetParam();
    testing_pc::TestPc pc;
    pc.write_file("PCBOARD.SYS", c.content);
    // The setup stores values a reader could wrongly leave or overwrite: the port must survive,
    // while local_mode must be cleared in every row but LocalCall.
    const testing_pc::RunEnd code = testing_pc::run_reader(pc, ecla::read_pcboard_sys_12, [] {
        ecla::ctx.call.com_port = 3;
        ecla::ctx.call.access_level = 99;
        ecla::ctx.call.local_mode = true;
    });
    EXPECT_EQ(code, testing_pc::RunEnd::returned());
    EXPECT_EQ(testing_pc::call_fields(ecla::ctx.call), c.expected);
    EXPECT_EQ(testing_pc::screen_text(pc), "");
    testing_pc::export_seed("fuzz_pcboard_sys_12", c.name, c.content);
}

INSTANTIATE_TEST_SUITE_P(Cases, PcboardSys12Reader, testing::ValuesIn(pcboard12_cases()),
                         [](const auto& info) { return info.param.name; });

// The fields the reader takes end at offset 84, so these 100 bytes hold all of them. The record is
// still refused as a whole, and the first name stays empty.
TEST(PcboardSys12Reader, ShortFileIsReadError100)
{
    testing_pc::TestPc pc;
    pc.write_file("PCBOARD.SYS", Record{}.bytes().substr(0, 100));
    const testing_pc::RunEnd code = testing_pc::run_reader(pc, ecla::read_pcboard_sys_12);
    EXPECT_EQ(code, testing_pc::RunEnd::halted(100));
    EXPECT_EQ(pc.machine.dos().program().runtime_error, 100);
    EXPECT_EQ(ecla::ctx.call.user_first_name, "");
}

} // namespace
