/*
 * Checks how a saved message file is turned into terminal text and how the command that prints it
 * treats what it finds on disk. The first table feeds bytes straight to message_file_text and
 * compares the exact output. The second builds a scratch directory for each case, runs
 * show_last_words on it with both output streams captured, and compares the exit code, the text
 * and the complaint.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "host/console/last_words_show.h"

namespace {

struct ShowCase {
    const char* name;
    std::string file;
    bool colours;
    std::string text;
};

// Makes a failed case print its name; otherwise gtest would fall back on its own dump of the
// value.
std::ostream& operator<<(std::ostream& out, const ShowCase& c) { return out << c.name; }

class MessageFileText : public testing::TestWithParam<ShowCase> {};

TEST_P(MessageFileText, GivesGlyphsLineEndsAndOnlyColours)
{
    EXPECT_EQ(host::message_file_text(GetParam().file, GetParam().colours), GetParam().text);
}

// Byte 0x85 is à in code page 437, so it comes out as C3 A0 in UTF-8. With colours on, a reset is
// added at the end even when no colour was kept, as in the fourth case. There the title sequence
// loses only its escape byte and the rest stays as text. Its literal is split because a c straight
// after \x07 would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageFileText,
    testing::Values(ShowCase{"plain_line_ends_and_cp437", "\r\nJEAN a dit:\r\nmieux \x85 dire\r\n", false,
                             "\nJEAN a dit:\nmieux \xC3\xA0 dire\n"},
                    ShowCase{"colours_kept_and_reset", "\x1b[1;34mJEAN\x1b[33m dit\r\n", true,
                             "\x1b[1;34mJEAN\x1b[33m dit\n\x1b[0m"},
                    ShowCase{"colours_dropped_from_plain_text", "\x1b[1;34mJEAN\r\n", false, "JEAN\n"},
                    // A caller's words never move the sysop's cursor, retitle the window or ring the bell.
                    ShowCase{"other_sequences_dropped",
                             "a\x1b[2Jb\x1b]0;title\x07"
                             "c\x1b[10;10Hd",
                             true,
                             "ab]0;title\xE2\x80\xA2"
                             "cd\x1b[0m"},
                    ShowCase{"control_codes_as_glyphs", std::string("\x01\x07\x1b", 3), false,
                             "\xE2\x98\xBA\xE2\x80\xA2"},
                    ShowCase{"stops_at_the_end_of_file_mark", "fin\r\n\x1a garbage", false, "fin\n"}),
    [](const testing::TestParamInfo<ShowCase>& info) { return std::string(info.param.name); });

struct ShowFileCase {
    const char* name;
    // Puts comment.bbs (or something under its name) into the directory.
    std::function<void(const std::filesystem::path& dir)> make;
    // Set where the setup hands a link to another user, which only root may do.
    bool needs_root;
    int code;
    std::string out;  // what stdout gets
    std::string said; // a part of what stderr gets, or empty: nothing
};

std::ostream& operator<<(std::ostream& out, const ShowFileCase& c) { return out << c.name; }

class ShowLastWords : public testing::TestWithParam<ShowFileCase> {};

void write_words(const std::filesystem::path& path) { std::ofstream(path, std::ios::binary) << "JEAN a dit\r\n"; }

// ecla --show reads the node's file as the door reads it: nothing another user of a shared node
// directory put under the name is shown, and nothing under it makes the command wait.
TEST_P(ShowLastWords, ReadsOnlyARegularFileThroughOwnLinks)
{
    const ShowFileCase& c = GetParam();
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "another user's link needs root to make";
    // A std::string serves here because mkdtemp writes the final name into its buffer.
    std::string name = (std::filesystem::temp_directory_path() / "ecla-show-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    const std::filesystem::path dir = name;
    // An ASSERT that fails inside make leaves only that lambda; the test body still goes on to the
    // call.
    c.make(dir);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = host::show_last_words(dir.string(), false, false);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Removed before the checks, when everything needed is already in strings. Links are removed
    // and not followed, so /dev/zero is untouched.
    std::filesystem::remove_all(dir);
    EXPECT_EQ(code, c.code) << err;
    EXPECT_EQ(out, c.out);
    // A case with no expected complaint demands an empty stderr, so a stray warning fails it even
    // if the text is right.
    if (c.said.empty()) EXPECT_EQ(err, "");
    else EXPECT_NE(err.find(c.said), std::string::npos) << err;
}

// The fifo has no writer and /dev/zero has no end, so opening the one in the usual blocking way or
// reading the other through would hang the test instead of failing it.
INSTANTIATE_TEST_SUITE_P(
    Files, ShowLastWords,
    testing::Values(
        ShowFileCase{"regular_file", [](const auto& dir) { write_words(dir / "comment.bbs"); }, false, 0,
                     "JEAN a dit\n", ""},
        ShowFileCase{"own_link",
                     [](const auto& dir) {
                         write_words(dir / "words.txt");
                         // The target is relative and is resolved from the link's own directory,
                         // not from where the test runs.
                         std::filesystem::create_symlink("words.txt", dir / "comment.bbs");
                     },
                     false, 0, "JEAN a dit\n", ""},
        ShowFileCase{"fifo", [](const auto& dir) { ASSERT_EQ(::mkfifo((dir / "comment.bbs").c_str(), 0600), 0); },
                     false, 1, "", "comment.bbs: is not a regular file"},
        ShowFileCase{"link_to_a_device",
                     [](const auto& dir) { std::filesystem::create_symlink("/dev/zero", dir / "comment.bbs"); }, false,
                     1, "", "comment.bbs: is not a regular file"},
        ShowFileCase{"another_users_link",
                     [](const auto& dir) {
                         write_words(dir / "words.txt");
                         std::filesystem::create_symlink(dir / "words.txt", dir / "comment.bbs");
                         // lchown changes the link itself and leaves words.txt with its owner, so
                         // the refusal can only come from whose link it is.
                         ASSERT_EQ(::lchown((dir / "comment.bbs").c_str(), 65534, 65534), 0);
                     },
                     true, 1, "", "comment.bbs: is a link of user 65534, which is not followed"},
        ShowFileCase{"missing", [](const auto&) {}, false, 1, "", "there is no such file (no last words here yet)"}),
    [](const testing::TestParamInfo<ShowFileCase>& info) { return std::string(info.param.name); });

} // namespace
