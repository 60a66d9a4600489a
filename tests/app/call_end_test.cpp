/*
 * Runs the program on an emulated PC and checks what a run leaves behind: its exit code, its lines
 * on standard error and its entry in the call log. The parameterised suites share one pattern: a
 * case prepares files, keys or a caller, the test body runs the machine, and the expected texts
 * come from the case. The later tests cover how the log quotes its fields, where it may be
 * written, and the hints given when a port has no line or a call runs local despite a waiting
 * caller.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <regex>
#include <sstream>

#include "caller_line.h"
#include "door/drop_file_support.h"
#include "pc/machine/machine.h"
#include "test_pc.h"

using testing_pc::TestPc;

namespace {

// Ends each line with a newline, so that a search for a line plus "\n" cannot stop at a longer
// line that merely begins the same way. No lines give an empty string, which the tests read as
// nothing written.
std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

// One way for a run to end. The name becomes part of the test's name, so it must keep to letters,
// digits and underscores. The outcome is pasted unescaped into a regular expression and must
// therefore hold no characters special to one.
struct EndCase {
    const char* name;
    std::function<void(TestPc&)> set_up;
    std::vector<std::string> parameters;
    int code;
    const char* outcome;
    std::vector<std::string> standard_error; // lines that must be among those written, in order
};
// Lets GoogleTest print a case by its name instead of dumping the bytes of the structure.
std::ostream& operator<<(std::ostream& os, const EndCase& c) { return os << c.name; }

class CallEnds : public testing::TestWithParam<EndCase> {};

// Every end says how it ended to the call log and its halting message, if any, on standard error.
TEST_P(CallEnds, AreNamedAndTheirMessagesGoToStandardError)
{
    const EndCase& c = GetParam();
    pc::MachineSettings settings;
    // This machine is never run; it lends its directory for the log, whose path must be in the
    // settings before the machine under test is built from them.
    TestPc probe;
    settings.log = (probe.dir / "calls.log").string();
    TestPc pc(settings);
    pc.write_file("ecla.cfg", "");
    pc.write_file("ecla.reg", "Le Bistrot\r\nN\r\n");
    // Comes after the default files are written, so that a case can overwrite or remove them.
    c.set_up(pc);
    EXPECT_EQ(pc.run(c.parameters), testing_pc::RunEnd::halted(c.code));
    const std::string written = joined(pc.machine.dos().program().standard_error);
    std::size_t at = 0;
    for (const std::string& line : c.standard_error) {
        const std::size_t found = written.find(line + "\n", at);
        // An ASSERT, because the position is used in the next statement: going on from npos would
        // put the following searches at a meaningless place.
        ASSERT_NE(found, std::string::npos) << "no line " << line << " (after the earlier ones) in:\n" << written;
        // Moving past each match is what checks the order; a line that stands before its
        // predecessor is no longer found.
        at = found + line.size();
    }
    // The cast keeps bytes from 80h up from counting as negative, and so as control codes, where
    // char is signed.
    for (const char ch : written) EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << "control code";

    std::ifstream log(settings.log);
    const std::string text{std::istreambuf_iterator<char>(log), {}};
    // The whole file has to match, so a second entry fails the test as surely as a missing one.
    // The node and said fields are optional here and are checked on their own below; the duration
    // must have exactly one decimal.
    const std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d( node=\d+)? caller="[^"]*" line=\S+ end=")" +
                          std::string(c.outcome) + R"(" duration=\d+\.\ds( said="[^"]*")?\n$)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    // A run that ends before the command line is read does not know its node yet.
    const bool node_known = std::string(c.outcome) != "help" && std::string(c.outcome) != "configuration error";
    EXPECT_EQ(text.find(" node=") != std::string::npos, node_known) << text;
    // What went to standard error is also the line's last field, in order.
    const std::size_t said = text.find(" said=\"");
    // The field has to be there exactly when something was written: both a missing field and one
    // on a silent run fail.
    EXPECT_EQ(said == std::string::npos, written.empty()) << text;
    std::size_t from = said;
    for (const std::string& error_line : c.standard_error) {
        // rfind with position 0 tests for the prefix at the start of the line alone. Its six
        // characters are dropped, since the log is searched for the message without them: "ecla:
        // /L - Local mode" is looked up as "/L - Local mode".
        const std::string bare = error_line.substr(error_line.rfind("ecla: ", 0) == 0 ? 6 : 0);
        // Once a text is missing, or if there is no said field at all, from stays at npos and the
        // remaining lines are reported as missing too.
        from = said == std::string::npos ? said : text.find(bare, from);
        EXPECT_NE(from, std::string::npos) << "no " << bare << " in the log's said field:\n" << text;
    }
}

// The key script that brings a run started with /S to the outcome "saved". The refused comment
// file case uses it as well, to get as far as writing that file.
const auto sysop_saves = [](TestPc& pc) {
    pc.keys("\r");
    pc.keys("un\r\r\r");
    pc.keys("o");
    pc.keys("\r");
};

// Exit codes alone do not tell these ends apart: apart from the refused comment file, which gives
// 5, each case halts with 0, errors included. The outcome in the log is what separates them.
INSTANTIATE_TEST_SUITE_P(Ways, CallEnds,
                         testing::Values(EndCase{"help",
                                                 [](TestPc&) {},
                                                 {"?"},
                                                 0,
                                                 "help",
                                                 {"ecla: GATEWARDEN - door routines for ANSI-BBS doors",
                                                  "ecla: /L - Local mode", "ecla: /M - Maintenance (optional)",
                                                  "ecla: /S - Sysop Fast-Logon"}},
                                         EndCase{"saved", sysop_saves, {"/S"}, 0, "saved", {}},
                                         EndCase{"idle",
                                                 [](TestPc& pc) {
                                                     pc.write_file("ecla.cfg", "IDLE 1\r\n");
                                                     // The steps move the emulated clock by 120,000 in
                                                     // all while no keys are queued, so the idle limit is
                                                     // reached without the test itself waiting that long.
                                                     for (int i = 0; i < 4; ++i)
                                                         pc.step([&pc] { pc.machine.clock().advance(30'000); });
                                                 },
                                                 {"/S"},
                                                 0,
                                                 "idle",
                                                 {"ecla: (*** Idle time limit exceeded ***)"}},
                                         EndCase{"cancelled",
                                                 [](TestPc& pc) {
                                                     pc.keys("\r");
                                                     pc.keys("\r\r\r");
                                                     pc.keys("a");
                                                     pc.keys("\r");
                                                 },
                                                 {"/S"},
                                                 0,
                                                 "cancelled",
                                                 {}},
                                         EndCase{"configuration_error",
                                                 [](TestPc& pc) { pc.write_file("ecla.cfg", "STATUS sometimes\r\n"); },
                                                 {"/S"},
                                                 0,
                                                 "configuration error",
                                                 {"ecla: Invalid Parameter, STATUS sometimes"}},
                                         EndCase{"missing_configuration",
                                                 [](TestPc& pc) { std::filesystem::remove(pc.dir / "ecla.cfg"); },
                                                 {"/S"},
                                                 0,
                                                 "configuration error",
                                                 {"ecla: Configuration file, ecla.cfg, is missing!"}},
                                         EndCase{"missing_drop_file",
                                                 [](TestPc& pc) { pc.write_file("ecla.cfg", "BBSTYPE QUICK\r\n"); },
                                                 {"4"},
                                                 0,
                                                 "missing drop file",
                                                 {"ecla: Can't open DORINFO4.DEF"}},
                                         EndCase{"voice_driver_missing",
                                                 [](TestPc& pc) {
                                                     pc.write_file("ecla.cfg", "SOUNDBLASTER\r\n");
                                                     // 9945 is 255 directory entries of 39 bytes, so the
                                                     // directory read gets its full length and the run
                                                     // goes on to look for the driver. The zero bytes
                                                     // make each clip size 0.
                                                     pc.write_file("GWTERM.VOC", std::string(9945, '\0'));
                                                 },
                                                 {"/S"},
                                                 0,
                                                 "voice failure",
                                                 {"ecla: CT-VOICE.DRV not found."}},
                                         EndCase{"comment_file_refused",
                                                 [](TestPc& pc) {
                                                     // A directory under the comment file's name makes
                                                     // opening it for writing fail even for root, whom
                                                     // file permissions would not stop.
                                                     std::filesystem::create_directory(pc.dir / "commentg.bbs");
                                                     sysop_saves(pc);
                                                 },
                                                 {"/S"},
                                                 5,
                                                 "run-time error 5",
                                                 {"ecla: rewrite commentg.bbs: Is a directory (error 5)"}}),
                         [](const testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

// Checks the fields that describe the call, with the facts set directly in the program instead of
// being read from a drop file.
TEST(CallLog, NamesTheNodeTheCallerAndTheLineKind)
{
    TestPc probe;
    pc::MachineSettings settings;
    settings.log = (probe.dir / "calls.log").string();
    // The log is expected to show this as "fd,telnet", with the kind of line and the protocol but
    // without the descriptor number.
    settings.com[0] = "fd:0,telnet";
    TestPc pc(settings);
    pc.write_file("ecla.cfg", "");
    EXPECT_EQ(pc.run_code([&] {
        // The name holds two quotes and an escape character, here a single byte. Both kinds must
        // reach the log as \x22 and \x1b spelled out, since a bare quote would end the caller
        // field early.
        pc.machine.dos().program().call_facts = {7, "JEAN \"LE\" DUPONT\x1b", 1};
        pc::halt(0);
    }),
              testing_pc::RunEnd::halted(0));
    std::ifstream log(settings.log);
    const std::string text{std::istreambuf_iterator<char>(log), {}};
    // A raw string, so its backslashes are literal characters of the log. A plain halt with no end
    // noted is expected to be logged as "ended".
    EXPECT_NE(text.find(R"( node=7 caller="JEAN \x22LE\x22 DUPONT\x1b" line=fd,telnet end="ended" )"),
              std::string::npos)
        << text;
}

// One thing that may lie at the log's path when a run starts, together with what the run must say
// about it.
struct LogPlaceCase {
    const char* name;
    bool needs_root;
    // Puts something at the log's path; gives what the run must say on standard error (empty: it
    // writes its line there).
    std::function<std::string(const std::filesystem::path&)> plant;
};
std::ostream& operator<<(std::ostream& os, const LogPlaceCase& c) { return os << c.name; }

class CallLogPlace : public testing::TestWithParam<LogPlaceCase> {};

// The call log is written only where it is the sysop's, and a run never waits at it.
TEST_P(CallLogPlace, IsWrittenOnlyWhereItIsTheSysops)
{
    const LogPlaceCase& c = GetParam();
    // Giving a file to another user takes root's rights, so without them the case is skipped, not
    // failed.
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    TestPc probe;
    pc::MachineSettings settings;
    settings.log = (probe.dir / "calls.log").string();
    // Planted before the machine is built, so that the obstacle is in place whenever the machine
    // first touches the log.
    const std::string refusal = c.plant(settings.log);
    TestPc pc(settings);
    pc.write_file("ecla.cfg", "");
    EXPECT_EQ(pc.run_code([] { pc::halt(0); }), testing_pc::RunEnd::halted(0));
    const std::string written = joined(pc.machine.dos().program().standard_error);
    std::error_code ec;
    // The error_code overload makes a missing file come out as false instead of an exception.
    const bool regular = std::filesystem::is_regular_file(settings.log, ec);
    std::string text;
    // Only a regular file is read back: opening a FIFO that has no writer would block the test for
    // good.
    if (regular) {
        std::ifstream log(settings.log);
        text.assign(std::istreambuf_iterator<char>(log), {});
    }
    if (refusal.empty()) {
        EXPECT_NE(text.find(" end=\"ended\" "), std::string::npos) << text;
        EXPECT_EQ(written, "");
    } else {
        // A refusal must name the variable to change, the path and the reason, and must leave no
        // entry in the file.
        EXPECT_NE(written.find("ecla: ECLA_LOG: " + settings.log + ": " + refusal), std::string::npos) << written;
        EXPECT_EQ(text.find("end="), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Places, CallLogPlace,
                         testing::Values(LogPlaceCase{"none_yet", false,
                                                      [](const std::filesystem::path&) { return std::string(); }},
                                         LogPlaceCase{"another_users_file", true,
                                                      [](const std::filesystem::path& path) {
                                                          // The file is made writable for everyone, so its
                                                          // permissions give no ground for refusal and the
                                                          // owner is what remains. The separate chmod is
                                                          // needed because the umask may take bits away when
                                                          // the file is created.
                                                          std::ofstream(path) << "";
                                                          ::chmod(path.c_str(), 0666);
                                                          EXPECT_EQ(::chown(path.c_str(), 4242, 4242), 0);
                                                          return std::string("is a file of user 4242, not used");
                                                      }},
                                         LogPlaceCase{"a_fifo_nobody_reads", false,
                                                      [](const std::filesystem::path& path) {
                                                          EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
                                                          // Opening a FIFO for writing without waiting fails
                                                          // with ENXIO while nobody reads it; an ordinary open
                                                          // would hang instead. The text is taken from
                                                          // strerror so that it matches the host's own
                                                          // wording.
                                                          return std::string(std::strerror(ENXIO));
                                                      }}),
                         [](const testing::TestParamInfo<LogPlaceCase>& i) { return std::string(i.param.name); });

// The machine has default settings and no connections passed in. The hint has to name COM1 and its
// variable although the run's parameter is 2.
TEST(PortHint, AComPortWithoutALineSaysWhichVariableToSet)
{
    TestPc pc;
    pc.write_file("ecla.cfg", "");
    pc.keys("\r");
    EXPECT_EQ(pc.run({"2"}), testing_pc::RunEnd::halted(0));
    const std::string written = joined(pc.machine.dos().program().standard_error);
    EXPECT_NE(written.find("ecla: COM1 has no line plugged in: set ECLA_COM1"), std::string::npos) << written;
}

} // namespace

namespace {

using testing_pc::dos_lines;

// One board set-up with a caller waiting on COM1. The hint is only the start of the expected
// message, the part that names the field; the test adds the rest, which is the same for all
// boards.
struct BoardLocalCase {
    const char* name;
    const char* board;
    const char* file; // empty: none
    std::string content;
    std::vector<std::string> parameters;
    const char* hint; // empty: no hint
    // How the run ends: at the first wait for a key, or on time for a board that gives too little.
    testing_pc::RunEnd end = testing_pc::RunEnd::script_ran_out();
};
std::ostream& operator<<(std::ostream& os, const BoardLocalCase& c) { return os << c.name; }

class BoardLocalHint : public testing::TestWithParam<BoardLocalCase> {};

TEST_P(BoardLocalHint, NamesTheFieldThatMadeTheCallLocalWhileACallerWaits)
{
    const BoardLocalCase& c = GetParam();
    pc::MachineConnections connections;
    // Slot 0 is COM1. The hint speaks of a caller on that port, so there has to be one even in the
    // case that expects no hint.
    connections.lines[0] = std::make_shared<testing_pc::CallerLine>();
    TestPc pc({}, std::move(connections));
    pc.write_file("ecla.cfg", std::string("BBSTYPE ") + c.board + "\r\n");
    // An empty file name means that the board gets its facts from the command line alone, so
    // nothing is written.
    if (*c.file != '\0') pc.write_file(c.file, c.content);
    EXPECT_EQ(pc.run(c.parameters), c.end);
    const std::string written = joined(pc.machine.dos().program().standard_error);
    // Looks for the wording common to these hints, so that a hint blaming any field fails the
    // case.
    if (*c.hint == '\0') EXPECT_EQ(written.find("runs local"), std::string::npos) << written;
    else
        EXPECT_NE(written.find(std::string("ecla: ") + c.hint + ", so the call runs local although COM1 has a caller"),
                  std::string::npos)
            << written;
}

// The first case passes port 0, which makes the call local while COM1 has a caller, so the hint is
// due. The second names COM1 in its drop file, so the call is not local and no hint may appear.
INSTANTIATE_TEST_SUITE_P(
    Boards, BoardLocalHint,
    testing::Values(BoardLocalCase{"edit", "EDIT", "", "", {"0", "2400", "30"}, "parameter 1 (the port) is 0"},
                    BoardLocalCase{"remote_no_hint", "DOORSYS", "DOOR.SYS", dos_lines({"COM1:", "2400"}, 20), {}, ""}),
    [](const testing::TestParamInfo<BoardLocalCase>& i) { return std::string(i.param.name); });

} // namespace
