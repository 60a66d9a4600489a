/*
 * Checks where the drop file readers look for their file: in the directory named by ECLA_DROP, or
 * in the current directory when that is unset. The table pairs seven reader functions with a small
 * file and the caller's name it should give, and both tests go through the whole table. Nothing
 * but the name is compared from the record, so a file may stop once it has given that.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "door/drop_file_support.h"
#include "door/drop_files.h"

namespace {

using testing_pc::dos_lines;

struct DropDirectoryCase {
    std::string name;
    void (*reader)();
    std::string file_name; // as the board wrote it
    std::string content;
    std::string caller; // the names the reader takes from it
};

std::ostream& operator<<(std::ostream& out, const DropDirectoryCase& c) { return out << c.name; }

std::string pcboard_14_record()
{
    // Offsets are fixed in this 128-byte record: the replacements are as long as what they
    // replace, so later positions stay put. The zero byte at 110 survives because std::string
    // carries its length.
    std::string r(128, ' ');
    r[11] = 'Y';
    r.replace(18, 5, "2400 ");
    r.replace(25, 3, "ANN");
    r.replace(84, 7, "ANN LEE");
    r[109] = 30;
    r[110] = 0;
    r[125] = '1';
    return r;
}

std::vector<DropDirectoryCase> directory_cases()
{
    return {
        {"Door32Sys", ecla::read_door32_sys, "door32.sys",
         dos_lines({"0", "0", "0", "B", "1", "Ann Lee", "", "10", "30", "1", "1"}), "Ann Lee"},
        {"DoorSys", ecla::read_door_sys, "DOOR.SYS",
         dos_lines({"COM0:", "0", "8", "1", "0", "Y", "Y", "Y", "Y", "Ann Lee"}), "Ann Lee"},
        {"Dorinfo", ecla::read_dorinfo, "dorinfo.def",
         dos_lines({"B", "S", "S", "COM1", "2400 BAUD", "0", "ann", "lee", "X", "1", "10", "30"}), "ANN LEE"},
        {"ChainTxt", ecla::read_chain_txt, "CHAIN.TXT", dos_lines({"1", "Ann Lee"}), "Ann Lee"},
        {"InfoBbs", ecla::read_info_bbs, "Info.Bbs", dos_lines({"Ann Lee"}), "Ann Lee"},
        {"CallinfoBbs", ecla::read_callinfo_bbs, "CALLINFO.BBS", dos_lines({"Ann Lee"}), "Ann Lee"},
        {"PcboardSys", ecla::read_pcboard_sys, "pcboard.sys", pcboard_14_record(), "ANN LEE"},
    };
}

std::string caller(const ecla::CallRecord& c)
{
    return testing_pc::call_fields(c).user_first + " " + testing_pc::call_fields(c).user_last;
}

class DropDirectory : public testing::TestWithParam<DropDirectoryCase> {};

// The board's per-node directory holds the drop file; one left in the current directory is not read.
TEST_P(DropDirectory, NamesWhereTheDropFileIsLookedUp)
{
    const DropDirectoryCase& c = GetParam();
    // A relative name, the same with a trailing slash, and a full path must lead to the same
    // place.
    for (const std::string setting : {"node7", "node7/", "absolute"}) {
        testing_pc::TestPc pc;
        std::filesystem::create_directory(pc.dir / "node7");
        // The temporary stream closes at the end of this statement, so the content is written out
        // before the reader runs; binary mode keeps the line ends as given.
        std::ofstream(pc.dir / "node7" / c.file_name, std::ios::binary) << c.content;
        // A reader that took this one would report a wrong caller.
        pc.write_file(c.file_name, "stale\r\nstale\r\n");
        pc.machine.dos().program().environment["ECLA_DROP"] =
            setting == "absolute" ? (pc.dir / "node7").string() : setting;
        EXPECT_EQ(testing_pc::run_reader(pc, c.reader), testing_pc::RunEnd::returned()) << setting;
        EXPECT_EQ(caller(ecla::ctx.call), c.caller) << setting << "\n" << testing_pc::screen_text(pc);
    }
}

TEST_P(DropDirectory, UnsetMeansTheCurrentDirectory)
{
    const DropDirectoryCase& c = GetParam();
    testing_pc::TestPc pc;
    pc.write_file(c.file_name, c.content);
    EXPECT_EQ(testing_pc::run_reader(pc, c.reader), testing_pc::RunEnd::returned());
    EXPECT_EQ(caller(ecla::ctx.call), c.caller);
}

INSTANTIATE_TEST_SUITE_P(Readers, DropDirectory, testing::ValuesIn(directory_cases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
