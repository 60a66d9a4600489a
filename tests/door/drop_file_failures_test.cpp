#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "door/drop_file_support.h"
#include "door/drop_files.h"
#include "pc/dos/crt.h"
#include "pc/dos/text_file.h"

namespace {

struct OpenFailureCase {
    std::string name;
    void (*reader)();
    std::vector<std::string> parameters;
    std::string file_name; // the file the reader looks for
    std::string screen;
    unsigned bells;
};

std::ostream& operator<<(std::ostream& out, const OpenFailureCase& c) { return out << c.name; }

const std::vector<OpenFailureCase>& failure_cases()
{
    static const std::vector<OpenFailureCase> cases{
        {"DorinfoNoParameter", ecla::read_dorinfo, {}, "DORINFO.DEF", "Can't open DORINFO.DEF\n", 4},
        {"DorinfoParameter", ecla::read_dorinfo, {"2"}, "DORINFO2.DEF", "Can't open DORINFO2.DEF\n", 4},
        // Node 10 to 35: the numbered name, then the letter name.
        {"DorinfoNodeTen",
         ecla::read_dorinfo,
         {"10"},
         "DORINFO10.DEF",
         "Can't open DORINFO10.DEF or DORINFOA.DEF\n",
         4},
        {"DorinfoNodeTwenty",
         ecla::read_dorinfo,
         {"20"},
         "DORINFOK.DEF",
         "Can't open DORINFO20.DEF or DORINFOK.DEF\n",
         4},
        {"ChainTxt",
         ecla::read_chain_txt,
         {},
         "chain.txt",
         "Opening file \"Chain.txt\"\nError in opening \"Chain.txt\"\n",
         2},
        {"InfoBbs",
         ecla::read_info_bbs,
         {},
         "info.bbs",
         "Opening file \"info.bbs\"\nError in opening \"info.bbs\"\n",
         2},
        {"CallinfoBbs",
         ecla::read_callinfo_bbs,
         {},
         "callinfo.bbs",
         "Opening file \"Callinfo.bbs\"\nError in opening \"Callinfo.bbs\"\n",
         2},
        {"PcboardSys", ecla::read_pcboard_sys, {}, "PCBoard.Sys", "...Unable to open PCBoard.Sys file...\n", 0},
        {"PcboardSys12", ecla::read_pcboard_sys_12, {}, "PCBOARD.SYS", "Can't read system file PCBOARD.SYS\n", 6},
        {"Door32Sys",
         ecla::read_door32_sys,
         {},
         "door32.sys",
         "Opening file \"door32.sys\"\nError in opening \"door32.sys\"\n",
         2},
        {"DoorSys",
         ecla::read_door_sys,
         {},
         "DOOR.SYS",
         "Opening file \"Door.sys\"\nError in opening \"Door.sys\"\n",
         2},
    };
    return cases;
}

class DropFileMissing : public testing::TestWithParam<OpenFailureCase> {};

// The line after each reader's own message: where the file was looked for.
std::string searched_line(const testing_pc::TestPc& pc)
{
    return "Looked in " + std::filesystem::path(pc.dir).lexically_normal().string() + ", the current directory\n";
}

TEST_P(DropFileMissing, ShowsItsMessageAndHaltsWithZero)
{
    const OpenFailureCase& c = GetParam();
    testing_pc::TestPc pc;
    pc.write_file("OTHER.DEF", "x\r\n");
    pc.machine.dos().program().parameters = c.parameters;
    bool after_halt = false;
    const testing_pc::RunEnd halted = pc.run_units([&] {
        pc::crt_clear_screen();
        c.reader();
        after_halt = true;
    });
    EXPECT_EQ(halted, testing_pc::RunEnd::halted(0));
    EXPECT_FALSE(after_halt) << "the reader halts";
    EXPECT_EQ(testing_pc::screen_text(pc), c.screen + searched_line(pc));
    EXPECT_EQ(pc.bell_count(), c.bells);
    EXPECT_EQ(pc.machine.dos().program().runtime_error, 0);
}

// What stands under the drop file's name instead of a drop file, and what the reader says it is.
struct NotAFile {
    const char* kind;
    void (*make)(const std::filesystem::path& path);
    const char* refusal;
};

const NotAFile not_files[] = {
    {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, "is a directory"},
    {"device", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }, "is a device"},
    {"socket",
     [](const std::filesystem::path& p) {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(p.string().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, p.c_str());
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(fd); // the socket's name stays in the directory
     },
     "is a socket"},
    {"over_1_MB",
     [](const std::filesystem::path& p) {
         std::ofstream(p) << "LE BOARD\r\n";
         std::filesystem::resize_file(p, pc::input_limit + 1);
     },
     "is larger than 1 MB"},
};

// Only a regular file (or a FIFO) of at most 1 MB is read: anything else of the drop file's name is
// a drop file that cannot be opened, and the second line says what stands there.
TEST_P(DropFileMissing, NotAFileIsNoDropFile)
{
    const OpenFailureCase& c = GetParam();
    for (const NotAFile& n : not_files) {
        testing_pc::TestPc pc;
        n.make(pc.dir / c.file_name);
        pc.machine.dos().program().parameters = c.parameters;
        EXPECT_EQ(testing_pc::run_reader(pc, c.reader), testing_pc::RunEnd::halted(0)) << n.kind;
        EXPECT_EQ(testing_pc::screen_text(pc), c.screen + c.file_name + " in " +
                                                   std::filesystem::path(pc.dir).lexically_normal().string() + " " +
                                                   n.refusal + ": not read\n")
            << n.kind;
    }
}

// A node parameter that would lead out of the drop directory is no node: DORINFO says it cannot
// open the file without looking, even where a drop file waits at the end of that path.
TEST(DorinfoNode, HoldingAPathIsNotLookedFor)
{
    for (const std::string parameter : {"/../../outside/x", "..", "a/b", "a\\b", "1/", "\\1"}) {
        testing_pc::TestPc pc;
        const std::filesystem::path drop = pc.dir / "node";
        std::filesystem::create_directories(drop / "DORINFO");
        std::filesystem::create_directories(drop / "DORINFOa");
        std::filesystem::create_directories(pc.dir / "outside");
        const std::string call = testing_pc::dos_lines({"B", "S", "S", "COM3", "2400 BAUD"}, 12);
        for (const char* planted : {"outside/x.DEF", "node/DORINFOa/b.DEF", "node/DORINFO...DEF"})
            pc.write_file(planted, call);
        pc.machine.dos().program().environment["ECLA_DROP"] = drop.string();
        pc.machine.dos().program().parameters = {parameter};
        EXPECT_EQ(testing_pc::run_reader(pc, ecla::read_dorinfo), testing_pc::RunEnd::halted(0)) << parameter;
        EXPECT_EQ(testing_pc::screen_text(pc), "Can't open DORINFO" + parameter + ".DEF\nThe node \"" + parameter +
                                                   "\" holds a path (/, \\ or ..): not looked for\n");
        EXPECT_EQ(pc.bell_count(), 4u) << parameter;
        EXPECT_NE(ecla::ctx.call.com_port, 3) << parameter << ": the planted file was read";
    }
}

// ECLA_DROP names where the file was looked for, and says so when that directory is not there.
TEST_P(DropFileMissing, NamesTheDropDirectory)
{
    const OpenFailureCase& c = GetParam();
    for (const bool exists : {true, false}) {
        testing_pc::TestPc pc;
        const std::filesystem::path drop = pc.dir / "temp" / "node2";
        if (exists) std::filesystem::create_directories(drop);
        pc.machine.dos().program().environment["ECLA_DROP"] = drop.string();
        pc.machine.dos().program().parameters = c.parameters;
        EXPECT_EQ(testing_pc::run_reader(pc, c.reader), testing_pc::RunEnd::halted(0));
        EXPECT_EQ(testing_pc::screen_text(pc), c.screen + "Looked in " + drop.string() + " (ECLA_DROP)" +
                                                   (exists ? "" : ", which does not exist") + "\n")
            << (exists ? "existing" : "missing") << " directory";
    }
}

// Reading the process's own memory file from address 0 fails with an I/O error after a good open.
TEST_P(DropFileMissing, ReadErrorAfterOpenIsRunTimeError)
{
    const OpenFailureCase& c = GetParam();
    if (!std::filesystem::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc/self/mem to fail a read";
    testing_pc::TestPc pc;
    std::filesystem::create_symlink("/proc/self/mem", pc.dir / c.file_name);
    pc.machine.dos().program().parameters = c.parameters;
    const testing_pc::RunEnd code = testing_pc::run_reader(pc, c.reader);
    EXPECT_EQ(code, testing_pc::RunEnd::halted(100));
    EXPECT_EQ(pc.machine.dos().program().runtime_error, 100);
}

INSTANTIATE_TEST_SUITE_P(Readers, DropFileMissing, testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
