/*
 * Plays calls of the door as the sysop and compares the files and screens it leaves, byte for byte
 * where the layout matters. The tests build a Node, which fills a directory with starting files,
 * queue key steps, and then run the machine until the door halts or the script runs out. The first
 * half covers phrase entry, layout and the site file. The second covers how a call ends, and how a
 * save holds together when a file refuses it, the lock is taken or an intent record is waiting.
 * Files and keys must be in place before run(), since the door reads them as it goes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <vector>

#include "call/door_context.h"
#include "pc/node_files/intent_record.h"
#include "test_pc.h"

using testing_pc::printable;
using testing_pc::TestPc;

namespace {

constexpr const char* cfg = "";

// A node directory with the site file asking for bulletins, and a run as the sysop (no name prompt).
struct Node {
    TestPc pc;
    explicit Node(const char* site = "Le Bistrot\r\nO\r\n")
    {
        pc.write_file("ecla.cfg", cfg);
        // A null site leaves ecla.reg out altogether, which is a separate case from an empty file.
        if (site) pc.write_file("ecla.reg", site);
        // Both bulletins start with known text, so an appended entry shows up after it and an
        // untouched file still equals these five bytes.
        pc.write_file("bltg.bbs", "old\r\n");
        pc.write_file("blt.bbs", "old\r\n");
    }
    // Types the phrase lines (one key step each) after the title screen, then the answers.
    [[nodiscard]] testing_pc::RunEnd run(const std::vector<std::string>& lines,
                                         const std::vector<std::string>& answers = {"o", "\r"})
    {
        pc.keys("\r");
        for (const std::string& l : lines) pc.keys(l + "\r");
        // By default o accepts the phrase and ENTER answers the closing prompt; a test that
        // cancels passes a in place of o.
        for (const std::string& a : answers) pc.keys(a);
        return pc.run({"/S"});
    }
};

// The fixed text around the phrase in commentg.bbs. The plain pair further down has the same words
// without the escape sequences, for comment.bbs.
const std::string colour_head = "\r\n\x1b[1;34mNORDO VELTA\x1b[33m Lors de son dernier appel a dit:\r\n\r\n";
const std::string colour_tail =
    "\r\n\x1b[37mQu'avez-vous de mieux \x85 dire??\r\n\r\n\r\n\x1b[0;32mECLA.EXE\x1b[37m Version 1.1 Par: XQ\r\n";
const std::string plain_head = "\r\nNORDO VELTA Lors de son dernier appel a dit:\r\n\r\n";
const std::string plain_tail = "\r\nQu'avez-vous de mieux \x85 dire??\r\n\r\n\r\nECLA.EXE Version 1.1 Par: XQ\r\n";

struct PhraseCase {
    const char* name;
    std::vector<std::string> typed;
    // The two colour files tint the first line differently, 33 here and 1;31 in the bulletin, so
    // each needs rows of its own.
    const char* colour_comment_rows;
    const char* plain_rows; // comment.bbs, and blt.bbs without the first line's colour
    const char* colour_bulletin_rows;
    const char* confirmation; // the phrase as the confirmation screen shows it
};
std::ostream& operator<<(std::ostream& os, const PhraseCase& c) { return os << c.name; }

} // namespace

class MiddleLineRule : public testing::TestWithParam<PhraseCase> {};

// An empty line is kept only between two filled ones: un, nothing, trois stays three rows, while
// nothing, deux, nothing becomes one. The colour sequence belongs to the first line typed, so a
// phrase that starts at the second or third prompt has plain rows in the colour files too. Three
// empty lines put the default phrase, coloured as a first line, into the files.
TEST_P(MiddleLineRule, ShapesTheConfirmationAndAllFourFiles)
{
    const PhraseCase& c = GetParam();
    Node node;
    EXPECT_EQ(node.run(c.typed), testing_pc::RunEnd::halted(0));
    EXPECT_EQ(printable(node.pc.read_file("commentg.bbs")),
              printable(colour_head + c.colour_comment_rows + colour_tail));
    EXPECT_EQ(printable(node.pc.read_file("comment.bbs")), printable(plain_head + c.plain_rows + plain_tail));
    EXPECT_EQ(printable(node.pc.read_file("bltg.bbs")),
              printable(std::string("old\r\n\r\n") + c.colour_bulletin_rows +
                        "\r\n\x1b[1;34m               - NORDO VELTA\x1b[0;36m\r\n\r\n\r\n"));
    EXPECT_EQ(printable(node.pc.read_file("blt.bbs")),
              printable(std::string("old\r\n\r\n") + c.plain_rows + "\r\n               - NORDO VELTA\r\n\r\n\r\n"));
    const std::string question = "\nEst-Elle Correcte? - (O)ui (N)on (A)nnuller";
    // Each shown line ends in a newline and the question brings one more, so a blank row parts
    // them: un gives "un\n\nEst-Elle". When nothing was typed the confirmation is empty, and this
    // match fails if the default phrase already appears there.
    EXPECT_NE(node.pc.screens_seen.find(std::string("Votre Phrase Est:\n\n") + c.confirmation + question),
              std::string::npos)
        << node.pc.screens_seen;
}

// Some literals are split after \x82 because a hex escape takes in every hex digit that follows
// it, and the c that comes next is one.
INSTANTIATE_TEST_SUITE_P(
    Phrases, MiddleLineRule,
    testing::Values(
        PhraseCase{"all_three",
                   {"un", "deux", "trois"},
                   "  \x1b[33m un\r\n   deux\r\n   trois\r\n",
                   "   un\r\n   deux\r\n   trois\r\n",
                   "  \x1b[1;31m un\r\n   deux\r\n   trois\r\n",
                   "un\ndeux\ntrois\n"},
        PhraseCase{"first_and_third_keep_an_empty_middle",
                   {"un", "", "trois"},
                   "  \x1b[33m un\r\n   \r\n   trois\r\n",
                   "   un\r\n   \r\n   trois\r\n",
                   "  \x1b[1;31m un\r\n   \r\n   trois\r\n",
                   "un\n\ntrois\n"},
        PhraseCase{"only_second", {"", "deux", ""}, "   deux\r\n", "   deux\r\n", "   deux\r\n", "deux\n"},
        PhraseCase{"only_third", {"", "", "trois"}, "   trois\r\n", "   trois\r\n", "   trois\r\n", "trois\n"},
        PhraseCase{"only_first", {"un", "", ""}, "  \x1b[33m un\r\n", "   un\r\n", "  \x1b[1;31m un\r\n", "un\n"},
        PhraseCase{"first_two",
                   {"un", "deux", ""},
                   "  \x1b[33m un\r\n   deux\r\n",
                   "   un\r\n   deux\r\n",
                   "  \x1b[1;31m un\r\n   deux\r\n",
                   "un\ndeux\n"},
        PhraseCase{"default_phrase_after_an_empty_confirmation",
                   {"", "", ""},
                   "  \x1b[33m Je suis trop paresseux pour \x82"
                   "crire!!!\r\n",
                   "   Je suis trop paresseux pour \x82"
                   "crire!!!\r\n",
                   "  \x1b[1;31m Je suis trop paresseux pour \x82"
                   "crire!!!\r\n",
                   ""}),
    [](const testing::TestParamInfo<PhraseCase>& i) { return std::string(i.param.name); });

struct SiteCase {
    const char* name;
    const char* site; // nullptr: no site file
    bool bulletins;
    // An empty string, not null, stands for a board without a name, since the test reads its first
    // character.
    const char* board;
};
std::ostream& operator<<(std::ostream& os, const SiteCase& c) { return os << c.name; }

class SiteFile : public testing::TestWithParam<SiteCase> {};

TEST_P(SiteFile, NamesTheBoardAndDecidesTheBulletins)
{
    const SiteCase& c = GetParam();
    Node node(c.site);
    EXPECT_EQ(node.run({"salut", "", ""}), testing_pc::RunEnd::halted(0));
    EXPECT_TRUE(node.pc.file_exists("comment.bbs"));
    // Comparing with the starting text turns "was the file changed" into a bool, so one line
    // covers the cases with and without bulletins.
    EXPECT_EQ(node.pc.read_file("blt.bbs") != "old\r\n", c.bulletins);
    EXPECT_EQ(node.pc.read_file("bltg.bbs") != "old\r\n", c.bulletins);
    // The space before the name goes with it: without a board the line must end right after Chez.
    const std::string board = *c.board ? std::string(" ") + c.board : "";
    EXPECT_NE(node.pc.screens_seen.find("              Appuyez [ENTER] Pour Retourner Chez" + board + "\n"),
              std::string::npos)
        << node.pc.screens_seen;
}

// The site file is read as pairs of name and flag, and the last pair wins: Premier, O, Second, non
// gives the board Second and no bulletins. A flag that starts with O in either case means yes; an
// empty or absent flag means no. An empty file and no file at all give the same result.
INSTANTIATE_TEST_SUITE_P(
    Sites, SiteFile,
    testing::Values(SiteCase{"flag_upper", "Le Bistrot\r\nO\r\n", true, "Le Bistrot"},
                    SiteCase{"flag_word_lower_case", "Le Bistrot\r\noui\r\n", true, "Le Bistrot"},
                    SiteCase{"flag_no", "Le Bistrot\r\nN\r\n", false, "Le Bistrot"},
                    SiteCase{"second_line_empty", "Le Bistrot\r\n\r\n", false, "Le Bistrot"},
                    SiteCase{"second_line_missing", "Le Bistrot\r\n", false, "Le Bistrot"},
                    SiteCase{"last_record_counts", "Premier\r\nO\r\nSecond\r\nnon\r\n", false, "Second"},
                    SiteCase{"four_lines_with_flag", "Premier\r\nN\r\nSecond\r\nO\r\n", true, "Second"},
                    SiteCase{"empty_file", "", false, ""}, SiteCase{"no_site_file", nullptr, false, ""}),
    [](const testing::TestParamInfo<SiteCase>& i) { return std::string(i.param.name); });

TEST(LastWords, CancelWritesNothing)
{
    Node node;
    // Three empty lines would save the default phrase if accepted, so the absent comment files are
    // due to the answer a alone.
    EXPECT_EQ(node.run({"", "", ""}, {"a", "\r"}), testing_pc::RunEnd::halted(0));
    EXPECT_FALSE(node.pc.file_exists("commentg.bbs"));
    EXPECT_FALSE(node.pc.file_exists("comment.bbs"));
    EXPECT_EQ(node.pc.read_file("bltg.bbs"), "old\r\n");
    EXPECT_EQ(node.pc.read_file("blt.bbs"), "old\r\n");
    EXPECT_NE(node.pc.screens_seen.find("Pour Retourner Chez Le Bistrot"), std::string::npos);
    // Zero steps left shows that the final ENTER was consumed; had the door halted straight after
    // the cancel, that step would remain.
    EXPECT_EQ(node.pc.steps_left(), 0u) << "the closing prompt waited for ENTER";
}

TEST(LastWords, AnyOtherAnswerStartsTheEntryAgainFromACleanScreen)
{
    Node node;
    node.pc.keys("\r");
    // Each pass is one key step holding three lines and an answer. n, x and a bare ENTER all start
    // the entry again, and capital O accepts just as o does. The last ENTER is for the closing
    // prompt.
    for (const char* pass : {"un\r\r\rn", "deux\r\r\rx", "trois\r\r\r\r", "quatre\r\r\rO", "\r"}) node.pc.keys(pass);
    EXPECT_EQ(node.pc.run({"/S"}), testing_pc::RunEnd::halted(0));
    // Only the fourth phrase may be saved; a line left over from an earlier pass would show up in
    // this exact comparison.
    EXPECT_EQ(node.pc.read_file("comment.bbs"), plain_head + "   quatre\r\n" + plain_tail);
}

TEST(LastWords, MissingColourBulletinLeavesBothBulletinsAlone)
{
    Node node;
    // Node has just created the file, so it has to be removed before the run. The plain bulletin
    // is still there, yet it must stay as it was, while the comment is saved as usual.
    std::filesystem::remove(node.pc.dir / "bltg.bbs");
    EXPECT_EQ(node.run({"un", "", ""}), testing_pc::RunEnd::halted(0));
    EXPECT_FALSE(node.pc.file_exists("bltg.bbs"));
    EXPECT_EQ(node.pc.read_file("blt.bbs"), "old\r\n");
    EXPECT_EQ(node.pc.read_file("comment.bbs"), plain_head + "   un\r\n" + plain_tail);
}

TEST(LastWords, SemicolonsFillTheNextPromptsAndTheClosingPrompt)
{
    Node node;
    node.pc.keys("\r");
    // The first prompt takes un and the next two take deux and trois. The confirmation does not
    // use up quatre: it gets its own o below, and quatre then answers the closing prompt, which is
    // why no final ENTER is queued.
    node.pc.keys("un;deux;trois;quatre\r");
    node.pc.keys("o");
    EXPECT_EQ(node.pc.run({"/S"}), testing_pc::RunEnd::halted(0)) << "the closing prompt took the stacked answer";
    EXPECT_EQ(node.pc.read_file("comment.bbs"), plain_head + "   un\r\n   deux\r\n   trois\r\n" + plain_tail);
    // The first prompt echoes the whole line as typed, while the following ones show only the part
    // they took.
    EXPECT_NE(node.pc.screens_seen.find("[> un;deux;trois;quatre\n[> deux\n[> trois\n"), std::string::npos)
        << node.pc.screens_seen;
}

TEST(LastWords, LineEditorKeepsTheFirst255CharactersAndShowsFilteredBytesAsDots)
{
    Node node;
    node.pc.keys("\r");
    node.pc.keys(std::string(300, 'z') + "\r");
    // Backspaces on an empty line do nothing, \x01 and \x0E vanish, \x7F and \x82 become dots, the
    // tab stays, and the last backspace removes X. That leaves abc, two dots, a tab and Y. The
    // literal is split so that the c is not read as part of \x0E.
    node.pc.keys("\b\bab\x01\x0E"
                 "c\x7F\x82\tX\bY\r");
    // The three bytes of this escape sequence come out as a single dot, not as a dot followed by
    // [A.
    node.pc.keys("\x1b[A\r");
    node.pc.keys("o");
    node.pc.keys("\r");
    EXPECT_EQ(node.pc.run({"/S"}), testing_pc::RunEnd::halted(0));
    EXPECT_EQ(node.pc.read_file("comment.bbs"),
              plain_head + "   " + std::string(255, 'z') + "\r\n   abc..\tY\r\n   .\r\n" + plain_tail);
}

TEST(LastWords, TitleScreenBoxAndPrompt)
{
    Node node;
    std::string title;
    // The screen is copied while the door waits at the title. No key is queued, so the run ends
    // there with the script used up instead of a halt.
    node.pc.step([&] { title = node.pc.screen(); });
    EXPECT_EQ(node.pc.run({"/S"}), testing_pc::RunEnd::script_ran_out());
    const std::string blank22(22, ' ');
    const std::string expected =
        "\n\n" + blank22 + "\xDA" + std::string(34, '\xC4') + "\xBF\n" + blank22 + "\xB3" + std::string(34, ' ') +
        "\xB3\n" + blank22 + "\xB3      Les Echos De La Porte!      \xB3\n" + blank22 + "\xB3" + std::string(34, ' ') +
        "\xB3\n" + blank22 + "\xB3            Version 1.1           \xB3\n" + blank22 + "\xB3" + std::string(34, ' ') +
        "\xB3\n" + blank22 + "\xC0" + std::string(34, '\xC4') + "\xD9\n";
    EXPECT_EQ(printable(title.substr(0, expected.size())), printable(expected));
    EXPECT_NE(title.find("\n                         Appuyez [ENTER] Pour Continuer...\n"), std::string::npos) << title;
    // The arguments are column and row, counted from 1. After 22 blanks the box's corner stands in
    // column 23 of row 3; the title's first letter is at 30, 5 and that of the version line at 36,
    // 7.
    EXPECT_EQ(node.pc.attribute(23, 3), 0x0C);
    EXPECT_EQ(node.pc.attribute(30, 5), 0x02);
    EXPECT_EQ(node.pc.attribute(36, 7), 0x0D);
}

namespace {
// Lives outside the test because the exit procedure is a plain function that can capture nothing.
// It keeps its value between the cases, so each one sets it back to zero.
int exit_runs = 0;
void count_exit() { ++exit_runs; }
} // namespace

struct EndingCase {
    const char* name;
    // Runs after Node has written its files and before the door starts, so it can replace a file
    // as well as queue keys.
    std::function<void(Node&)> setup;
    int code;
};
std::ostream& operator<<(std::ostream& os, const EndingCase& c) { return os << c.name; }

class ExitChain : public testing::TestWithParam<EndingCase> {};

TEST_P(ExitChain, RunsExactlyOnceOnEveryWayOut)
{
    Node node;
    GetParam().setup(node);
    exit_runs = 0;
    // Hooked in before the run. The door's own exit work must still happen too, which the screen
    // and cursor checks below show.
    node.pc.machine.dos().program().exit_procedure = count_exit;
    // The configuration error case queues no keys at all, so a door that went on to wait for one
    // would end as script_ran_out and fail here.
    EXPECT_EQ(node.pc.run({"/S"}), testing_pc::RunEnd::halted(GetParam().code));
    EXPECT_EQ(exit_runs, 1);
    const std::string screen = node.pc.screen();
    // The comparison starts at the first row's newline, so that row may hold text such as a
    // run-time error. The 25 newlines with nothing between them mean the rest of the screen is
    // blank.
    EXPECT_EQ(screen.substr(screen.find('\n')), std::string(25, '\n'))
        << "the door's exit procedure put the start-up text mode back";
    EXPECT_TRUE(node.pc.machine.screen().frame().cursor_visible);
}

INSTANTIATE_TEST_SUITE_P(Endings, ExitChain,
                         testing::Values(EndingCase{"saved",
                                                    [](Node& n) {
                                                        n.pc.keys("\r");
                                                        n.pc.keys("un\r\r\r");
                                                        n.pc.keys("o");
                                                        n.pc.keys("\r");
                                                    },
                                                    0},
                                         EndingCase{"cancelled",
                                                    [](Node& n) {
                                                        n.pc.keys("\r");
                                                        n.pc.keys("\r\r\r");
                                                        n.pc.keys("a");
                                                        n.pc.keys("\r");
                                                    },
                                                    0},
                                         EndingCase{
                                             "configuration_error",
                                             [](Node& n) { n.pc.write_file("ecla.cfg", "STATUS sometimes\r\n"); }, 0},
                                         EndingCase{"comment_file_cannot_be_written",
                                                    [](Node& n) {
                                                        // A directory under this name makes the rewrite
                                                        // fail, so the call ends with code 5 after the
                                                        // phrase was accepted.
                                                        std::filesystem::create_directory(n.pc.dir / "commentg.bbs");
                                                        n.pc.keys("\r");
                                                        n.pc.keys("un\r\r\r");
                                                        n.pc.keys("o");
                                                        n.pc.keys("\r");
                                                    },
                                                    5}),
                         [](const testing::TestParamInfo<EndingCase>& i) { return std::string(i.param.name); });

// The plain comment and the bulletins could all be written here, so their old contents show that
// one refused file holds back the whole save.
TEST(LastWords, FailedColourCommentLeavesThePlainCommentAndBulletinsUntouched)
{
    Node node;
    node.pc.write_file("comment.bbs", "previous\r\n");
    std::filesystem::create_directory(node.pc.dir / "commentg.bbs");
    // A directory where the file should be is refused as DOS refuses it: access denied.
    EXPECT_EQ(node.run({"un", "", ""}), testing_pc::RunEnd::halted(5));
    EXPECT_EQ(node.pc.read_file("comment.bbs"), "previous\r\n");
    EXPECT_EQ(node.pc.read_file("blt.bbs"), "old\r\n");
    EXPECT_EQ(node.pc.read_file("bltg.bbs"), "old\r\n");
    // The seven entries are ecla.cfg, ecla.reg, bltg.bbs, blt.bbs, comment.bbs, the commentg.bbs
    // directory and ecla.lck. A leftover ecla.jnl or temporary file would make eight.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(node.pc.dir), {}), 7)
        << "no temporary file or intent record left behind, only the lock file";
    EXPECT_TRUE(node.pc.file_exists("ecla.lck"));
    EXPECT_NE(node.pc.screen().find("Runtime error 5"), std::string::npos);
}

TEST(LastWords, ANodeDirectoryTheLockCannotBeTakenInEndsTheDoorBeforeTheTitle)
{
    Node node;
    std::filesystem::create_directory(node.pc.dir / "ecla.lck");
    node.pc.keys("\r");
    EXPECT_EQ(node.pc.run({"/S"}), testing_pc::RunEnd::halted(5));
    EXPECT_NE(node.pc.screen().find("Runtime error 5"), std::string::npos) << node.pc.screen();
    const std::vector<std::string>& said = node.pc.machine.dos().program().standard_error;
    // Stops the test here if nothing was said, because back() on an empty vector is undefined.
    ASSERT_FALSE(said.empty());
    EXPECT_NE(said.back().find("lock " + node.pc.dir.string() + ": ecla.lck: Is a directory (error 5)"),
              std::string::npos)
        << said.back();
    EXPECT_EQ(node.pc.screens_seen.find("Les Echos De La Porte!"), std::string::npos) << "before the title screen";
}

TEST(LastWords, ALockFileMadeAtStartOrHeldByAnotherNodeLetsTheCallGoOn)
{
    // The first pass starts without a lock file and expects the door to make one; the second finds
    // it already locked. Both must reach the title, and with no keys queued the run ends there.
    for (const bool held : {false, true}) {
        Node node;
        int other = -1;
        if (held) {
            other = ::open((node.pc.dir / "ecla.lck").c_str(), O_RDWR | O_CREAT, 0644);
            // The braces zero the other fields, and a start and length of zero lock the whole
            // file.
            struct flock lock {};
            lock.l_type = F_WRLCK;
            // This kind of lock belongs to the open file description and not to the process. It
            // therefore conflicts with a lock tried through another descriptor, even though the
            // door runs inside the test's own process.
            ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &lock), 0);
        }
        EXPECT_EQ(node.pc.run({"/S"}), testing_pc::RunEnd::script_ran_out()) << "held " << held;
        EXPECT_NE(node.pc.screen().find("Les Echos De La Porte!"), std::string::npos) << "held " << held;
        EXPECT_TRUE(node.pc.file_exists("ecla.lck"));
        // Closing the only descriptor also releases the lock.
        if (other >= 0) ::close(other);
    }
}

// A save that one of its files would refuse changes none of them: every file is checked first.
struct RefusalCase {
    const char* name;
    const char* file;
    void (*refuse)(const std::filesystem::path& file); // what stands in the file's way
    // Holds just the middle of the line; the test adds "ecla: " in front and " (error 5)" behind,
    // then looks for an equal line, not a substring.
    const char* said;                                  // the run-time error's line on standard error
};
std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.name; }

class RefusingFile : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusingFile, StopsTheSaveBeforeAnyFileChanges)
{
    const RefusalCase& c = GetParam();
    Node node;
    // The two comments get different old texts, so a mix-up between them would be seen as well as
    // a rewrite.
    node.pc.write_file("commentg.bbs", "previous g\r\n");
    node.pc.write_file("comment.bbs", "previous\r\n");
    const std::filesystem::path file = node.pc.dir / c.file;
    // The case's name steers the test: one that uses make_directory must contain "directory", and
    // one that uses make_read_only must not.
    const bool directory = std::string(c.name).find("directory") != std::string::npos;
    // create_directory fails where a regular file already has the name, so the file goes first. A
    // read-only case keeps its file, whose contents are then compared like the rest.
    if (directory) std::filesystem::remove(file);
    c.refuse(file);
    EXPECT_EQ(node.run({"un", "", ""}), testing_pc::RunEnd::halted(5));
    for (const char* name : {"commentg.bbs", "comment.bbs", "bltg.bbs", "blt.bbs"}) {
        // A directory has no text to compare, so only the other three files are checked in that
        // case.
        if (name == std::string(c.file) && directory) continue;
        const std::string before = name == std::string("commentg.bbs")  ? "previous g\r\n"
                                   : name == std::string("comment.bbs") ? "previous\r\n"
                                                                        : "old\r\n";
        EXPECT_EQ(printable(node.pc.read_file(name)), printable(before)) << name;
    }
    // The refusal must come without an intent record left behind, or the next door would complete
    // a save that this caller was told had failed.
    EXPECT_FALSE(node.pc.file_exists("ecla.jnl"));
    const auto& err = node.pc.machine.dos().program().standard_error;
    EXPECT_NE(std::find(err.begin(), err.end(), std::string("ecla: ") + c.said + " (error 5)"), err.end())
        << testing::PrintToString(err);
}

void make_directory(const std::filesystem::path& file) { std::filesystem::create_directory(file); }
// Read-only to everyone, root included, as DOS's attribute is.
void make_read_only(const std::filesystem::path& file)
{
    // Without further options this call replaces the whole mode, leaving 0440 and no write bit for
    // anyone.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
}

// The wording follows how a file is saved: the comments are rewritten and the bulletins appended
// to. Each of the four files is refused once as a directory and once as read-only.
INSTANTIATE_TEST_SUITE_P(
    EachFile, RefusingFile,
    testing::Values(
        RefusalCase{"colour_comment_a_directory", "commentg.bbs", make_directory,
                    "rewrite commentg.bbs: Is a directory"},
        RefusalCase{"plain_comment_a_directory", "comment.bbs", make_directory, "rewrite comment.bbs: Is a directory"},
        RefusalCase{"colour_bulletin_a_directory", "bltg.bbs", make_directory, "append bltg.bbs: Is a directory"},
        RefusalCase{"plain_bulletin_a_directory", "blt.bbs", make_directory, "append blt.bbs: Is a directory"},
        RefusalCase{"colour_comment_read_only", "commentg.bbs", make_read_only,
                    "rewrite commentg.bbs: Permission denied"},
        RefusalCase{"plain_comment_read_only", "comment.bbs", make_read_only, "rewrite comment.bbs: Permission denied"},
        RefusalCase{"colour_bulletin_read_only", "bltg.bbs", make_read_only, "append bltg.bbs: Permission denied"},
        RefusalCase{"plain_bulletin_read_only", "blt.bbs", make_read_only, "append blt.bbs: Permission denied"}),
    [](const testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

TEST(LastWords, ARecordFoundWhileAnotherHoldsTheLockKeepsNoCallerWaiting)
{
    Node node;
    pc::IntentRecord record;
    // The text differs from what is in comment.bbs, so completing the record would be visible at
    // once.
    record.rewrites = {{"comment.bbs", "from the record\r\n"}};
    node.pc.write_file("comment.bbs", "previous\r\n");
    node.pc.write_file("ecla.jnl", pc::encode_intent_record(record));
    // Another door holds the lock (it is alive, and its save completes the record).
    const int held = ::open((node.pc.dir / "ecla.lck").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
    const std::int64_t started = node.pc.machine.clock().elapsed_us();
    // This caller cancels, so the call has no save of its own and a changed comment.bbs could only
    // come from the record.
    EXPECT_EQ(node.run({"deux", "", ""}, {"a", "\r"}), testing_pc::RunEnd::halted(0));
    ::close(held);
    // Measured on the machine's clock in microseconds: the whole call has to stay under five
    // seconds.
    EXPECT_LT(node.pc.machine.clock().elapsed_us() - started, std::int64_t{5'000'000})
        << "the door waited for the lock";
    EXPECT_NE(node.pc.screens_seen.find("Les Echos De La Porte!"), std::string::npos) << "no title screen";
    EXPECT_EQ(node.pc.read_file("comment.bbs"), "previous\r\n");
    EXPECT_TRUE(node.pc.file_exists("ecla.jnl")) << "the holder's save completes it";
}

TEST(LastWords, ASaveACrashCutShortIsCompletedAtTheNextDoorsStartEvenWhenItCancels)
{
    Node node;
    // The first door saved "un" and was killed after its colour comment; the next caller cancels.
    {
        // A second node makes a real save, and its four files are copied over. The record is thus
        // built from what the door itself writes, not from text repeated here.
        Node first;
        EXPECT_EQ(first.run({"un", "", ""}), testing_pc::RunEnd::halted(0));
        for (const char* name : {"commentg.bbs", "comment.bbs", "bltg.bbs", "blt.bbs"})
            node.pc.write_file(name, first.pc.read_file(name));
    }
    const std::string saved_plain = node.pc.read_file("comment.bbs");
    // Skips the five bytes of "old\r\n", which leaves just the entry the save appended.
    const std::string saved_colour_entry = node.pc.read_file("bltg.bbs").substr(5);
    const std::string saved_plain_entry = node.pc.read_file("blt.bbs").substr(5);
    pc::IntentRecord record;
    record.rewrites = {{"commentg.bbs", node.pc.read_file("commentg.bbs")}, {"comment.bbs", saved_plain}};
    // The 5 is the bulletin's length before the entry, matching the "old\r\n" that is put back
    // below.
    record.appends = {{"bltg.bbs", 5, saved_colour_entry}, {"blt.bbs", 5, saved_plain_entry}};
    // Three files go back to their old text while commentg.bbs keeps the new one, which is the
    // state of a save stopped after its first file.
    node.pc.write_file("comment.bbs", "previous\r\n");
    node.pc.write_file("bltg.bbs", "old\r\n");
    node.pc.write_file("blt.bbs", "old\r\n");
    node.pc.write_file("ecla.jnl", pc::encode_intent_record(record));
    EXPECT_EQ(node.run({"deux", "", ""}, {"a", "\r"}), testing_pc::RunEnd::halted(0));
    EXPECT_EQ(node.pc.read_file("comment.bbs"), saved_plain);
    // The entry must be there exactly once, after the old text, and the record must be gone, so
    // that a later start does not apply it again.
    EXPECT_EQ(node.pc.read_file("bltg.bbs"), "old\r\n" + saved_colour_entry);
    EXPECT_EQ(node.pc.read_file("blt.bbs"), "old\r\n" + saved_plain_entry);
    EXPECT_FALSE(node.pc.file_exists("ecla.jnl"));
}
