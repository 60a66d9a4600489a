/*
 * Checks that a save over several files survives being cut off: its changes stand in ecla.jnl as
 * an intent record, and a later program that holds the directory lock completes what is left. The
 * first tests pin the record's encoding and what the decoder refuses. InterruptedSave lays out a
 * directory as a kill would leave it, runs the completion and compares the message files, the
 * record and standard error. The FileChanges tests make the save itself, with and without
 * failures. a_save, before_the_save and after_the_save describe one save, so a change to one has
 * to be carried into the others.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pc/node_files/directory_lock.h"
#include "pc/node_files/file_changes.h"
#include "pc/node_files/intent_record.h"
#include "test_pc.h"

using testing_pc::RunEnd;
using testing_pc::TestPc;
namespace fs = std::filesystem;

namespace {

// A save of two comment files and two bulletin entries, the bulletins 3 bytes long before it.
pc::IntentRecord a_save()
{
    pc::IntentRecord r;
    r.rewrites = {{"commentg.bbs", "new g\r\n"}, {"comment.bbs", "new p\r\n"}};
    // The 3 is the length of B0g and B0p, the bulletins in before_the_save; completion tells from
    // it where the save's own bytes should begin.
    r.appends = {{"bltg.bbs", 3, "entry g\r\n"}, {"blt.bbs", 3, "entry p\r\n"}};
    return r;
}

TEST(IntentRecord, ReadsBackWhatWasWritten)
{
    const pc::IntentRecord r = a_save();
    EXPECT_EQ(pc::decode_intent_record(pc::encode_intent_record(r)), r);
    // An empty record is still a record: it decodes to one with no changes, not to nullopt.
    EXPECT_EQ(pc::decode_intent_record(pc::encode_intent_record({})), pc::IntentRecord{});
}

TEST(IntentRecord, KeepsItsLayout)
{
    // Records written by a door of another version are read by this one: the layout is fixed.
    pc::IntentRecord r;
    r.rewrites = {{"a", "b"}};
    // A size of -1 stands for a file that was not there, as in with_colour_bulletin_missing.
    r.appends = {{"c", -1, ""}};
    // The length is given because the text holds zero bytes, at which a plain const char*
    // conversion would stop. The literal is split so that a hex escape does not take in the letter
    // after it: \x00 with an a right behind it would be read as \x00a.
    const std::string_view expected("ECLAINT1\x1d\x00\x00\x00\x04\x8c\x44\x9e"
                                    "R\x01\x00\x00\x00"
                                    "a\x01\x00\x00\x00"
                                    "b"
                                    "A\x01\x00\x00\x00"
                                    "c\xff\xff\xff\xff\xff\xff\xff\xff\x00\x00\x00\x00",
                                    45);
    EXPECT_EQ(pc::encode_intent_record(r), expected);
}

TEST(IntentRecord, ACutOrChangedRecordIsNoRecord)
{
    const std::string bytes = pc::encode_intent_record(a_save());
    for (std::size_t length = 0; length < bytes.size(); ++length)
        EXPECT_EQ(pc::decode_intent_record(bytes.substr(0, length)), std::nullopt) << "cut to " << length;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        std::string changed = bytes;
        // Flips one bit, so the n of "new g" becomes N. That is still a well-formed text, so the
        // decoder cannot find the change from the layout alone.
        changed[at] = static_cast<char>(changed[at] ^ 0x20);
        EXPECT_EQ(pc::decode_intent_record(changed), std::nullopt) << "byte " << at << " changed";
    }
    EXPECT_EQ(pc::decode_intent_record(bytes + "x"), std::nullopt);
}

TEST(IntentRecord, NamesOnlyFilesOfItsOwnDirectory)
{
    for (const char* name : {"../comment.bbs", "/etc/passwd", "sub\\file", "", ".."}) {
        pc::IntentRecord r;
        r.rewrites = {{name, "x"}};
        // The encoder writes a bad name without complaint; it is the decoder that refuses the
        // record, whatever program wrote it.
        EXPECT_EQ(pc::decode_intent_record(pc::encode_intent_record(r)), std::nullopt) << name;
    }
}

struct Files {
    std::optional<std::string> colour_comment, plain_comment, colour_bulletin, plain_bulletin;
    bool operator==(const Files&) const = default;
};
// Has to stand before the operator for Files, which uses it: both types in the call come from std,
// so argument-dependent lookup would not find it in this namespace.
std::ostream& operator<<(std::ostream& os, const std::optional<std::string>& f)
{
    return os << (f ? testing_pc::printable(*f) : std::string("(none)"));
}
std::ostream& operator<<(std::ostream& os, const Files& f)
{
    return os << "{" << f.colour_comment << ", " << f.plain_comment << ", " << f.colour_bulletin << ", "
              << f.plain_bulletin << "}";
}

const Files before_the_save{"old g\r\n", "old p\r\n", "B0g", "B0p"};
// Comment files are replaced whole; bulletins keep their bytes and get the entry behind them, B0g
// and then "entry g" with its line end.
const Files after_the_save{"new g\r\n", "new p\r\n", "B0gentry g\r\n", "B0pentry p\r\n"};

struct LeftCase {
    const char* name;
    Files found;                                            // the files as the killed save left them
    std::function<std::string()> record;                    // the record's bytes as left
    std::function<void(const fs::path&)> prepare = nullptr; // more to the node directory
    Files after;                                            // once the next program has started
    bool record_stays = false;                              // a record not this program's to remove
    // Given without the leading "ecla: ", which the test adds; empty means that nothing may be
    // printed.
    const char* said = "";                                  // the line on standard error, if any
};
std::ostream& operator<<(std::ostream& os, const LeftCase& c) { return os << c.name; }

std::string save_record() { return pc::encode_intent_record(a_save()); }

class InterruptedSave : public testing::TestWithParam<LeftCase> {};

// A save's record with one more rewrite, of `name`, after the comment files.
std::string record_naming(const char* name)
{
    pc::IntentRecord r = a_save();
    // The record's other changes are good ones, so the cases that expect before_the_save show that
    // one name it may not use stops the whole record.
    r.rewrites.push_back({name, "MAXTIME 1\r\n"});
    return pc::encode_intent_record(r);
}

// The directory shared with group 4200 (set-group-ID, group-writable) and the record a member's.
void share_with_the_group(const fs::path& d)
{
    // An owner of -1 leaves the owner as it is and changes only the group. The record then gets
    // the same group, 4200, with the owner 4242; that shared group sets it apart from the record
    // given to 4242 and group 4242, which is ignored.
    ASSERT_EQ(::chown(d.c_str(), static_cast<uid_t>(-1), 4200), 0);
    ASSERT_EQ(::chmod(d.c_str(), 02770), 0);
    ASSERT_EQ(::chown((d / "ecla.jnl").c_str(), 4242, 4200), 0);
    ASSERT_EQ(::chmod((d / "ecla.jnl").c_str(), 0660), 0);
}

// A missing optional writes nothing, so the file stays absent; got turns an absent file back into
// nullopt.
void put(TestPc& pc, const char* name, const std::optional<std::string>& content)
{
    if (content) pc.write_file(name, *content);
}
std::optional<std::string> got(TestPc& pc, const char* name)
{
    return pc.file_exists(name) ? std::optional(pc.read_file(name)) : std::nullopt;
}

TEST_P(InterruptedSave, IsCompletedOnceByTheNextProgram)
{
    const LeftCase& c = GetParam();
    // Part of this condition reads the case's name: of_a_group_member_in_a_group_directory does
    // not keep its record, so only the words group_member bring it here. Cases that keep the
    // record without preparing anything need no root.
    if (((c.record_stays && c.prepare) || std::string(c.name).find("group_member") != std::string::npos) &&
        ::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    TestPc pc;
    put(pc, "commentg.bbs", c.found.colour_comment);
    put(pc, "comment.bbs", c.found.plain_comment);
    put(pc, "bltg.bbs", c.found.colour_bulletin);
    put(pc, "blt.bbs", c.found.plain_bulletin);
    pc.write_file("ecla.jnl", c.record());
    // Comes after the record is written, as the preparations change its owner, rename it or link
    // to it.
    if (c.prepare) c.prepare(pc.dir);
    bool left = false;
    EXPECT_EQ(pc.run_code([&] {
        // Asked before the lock is taken. It has to answer true in each of these cases, also where
        // the record is then ignored or proves to be cut short.
        left = pc::interrupted_changes_left();
        const pc::DirectoryLock lock;
        pc::complete_interrupted_changes(lock);
    }),
              RunEnd::returned());
    EXPECT_TRUE(left);
    const Files after{got(pc, "commentg.bbs"), got(pc, "comment.bbs"), got(pc, "bltg.bbs"), got(pc, "blt.bbs")};
    EXPECT_EQ(after, c.after);
    // symlink_status does not follow a link, so a record that is a link counts as there by itself.
    EXPECT_EQ(fs::exists(fs::symlink_status(pc.dir / "ecla.jnl")), c.record_stays);
    const std::vector<std::string> said =
        *c.said ? std::vector<std::string>{std::string("ecla: ") + c.said} : std::vector<std::string>{};
    EXPECT_EQ(pc.machine.dos().program().standard_error, said);
}

std::string with_colour_bulletin_missing()
{
    pc::IntentRecord r = a_save();
    // Entry 0 is bltg.bbs. Completion does not create a bulletin that was missing when the save
    // began: it stays missing, while blt.bbs still gets its entry.
    r.appends[0].size_before = -1;
    return pc::encode_intent_record(r);
}

// The early cases move the kill forward through the save and end in after_the_save, since a
// rewrite made twice gives the same text and an entry is added only where it is not yet whole. For
// B0gent the recorded 3 leaves "ent", the start of "entry g", so that is cut off and the entry
// written in full. A file now shorter than its recorded size, B0 with 2 bytes, gets the entry at
// its present end.
INSTANTIATE_TEST_SUITE_P(
    Kills, InterruptedSave,
    testing::Values(LeftCase{"before_any_file_changed", before_the_save, save_record, nullptr, after_the_save},
                    LeftCase{"between_the_comment_files",
                             {"new g\r\n", "old p\r\n", "B0g", "B0p"},
                             save_record,
                             nullptr,
                             after_the_save},
                    LeftCase{"inside_the_colour_entry",
                             {"new g\r\n", "new p\r\n", "B0gent", "B0p"},
                             save_record,
                             nullptr,
                             after_the_save},
                    LeftCase{"between_the_bulletins",
                             {"new g\r\n", "new p\r\n", "B0gentry g\r\n", "B0p"},
                             save_record,
                             nullptr,
                             after_the_save},
                    LeftCase{"after_the_last_file", after_the_save, save_record, nullptr, after_the_save},
                    // What follows a bulletin's recorded size is told apart by its bytes: only a torn
                    // copy of the save's own entry is cut off; another program's bytes stay.
                    LeftCase{"with_others_bytes_after_the_recorded_end",
                             {"new g\r\n", "new p\r\n", "B0gXYZ\r\n", "B0p"},
                             save_record,
                             nullptr,
                             {"new g\r\n", "new p\r\n", "B0gXYZ\r\nentry g\r\n", "B0pentry p\r\n"}},
                    LeftCase{"with_others_bytes_before_its_whole_entry",
                             {"new g\r\n", "new p\r\n", "B0gXYZ\r\nentry g\r\n", "B0p"},
                             save_record,
                             nullptr,
                             {"new g\r\n", "new p\r\n", "B0gXYZ\r\nentry g\r\n", "B0pentry p\r\n"}},
                    LeftCase{"with_others_bytes_after_its_whole_entry",
                             {"new g\r\n", "new p\r\n", "B0gentry g\r\nXYZ", "B0p"},
                             save_record,
                             nullptr,
                             {"new g\r\n", "new p\r\n", "B0gentry g\r\nXYZ", "B0pentry p\r\n"}},
                    LeftCase{"with_others_bytes_after_its_torn_entry",
                             {"new g\r\n", "new p\r\n", "B0gentXYZ", "B0p"},
                             save_record,
                             nullptr,
                             {"new g\r\n", "new p\r\n", "B0gentXYZentry g\r\n", "B0pentry p\r\n"}},
                    LeftCase{"with_a_bulletin_cut_below_its_recorded_size",
                             {"new g\r\n", "new p\r\n", "B0", "B0p"},
                             save_record,
                             nullptr,
                             {"new g\r\n", "new p\r\n", "B0entry g\r\n", "B0pentry p\r\n"}},
                    LeftCase{"with_the_colour_bulletin_missing",
                             {"old g\r\n", "old p\r\n", std::nullopt, "B0p"},
                             with_colour_bulletin_missing,
                             nullptr,
                             {"new g\r\n", "new p\r\n", std::nullopt, "B0p"}},
                    LeftCase{"while_its_record_was_written", before_the_save,
                             [] {
                                 const std::string r = save_record();
                                 // Five bytes short, as a kill during the writing of the record
                                 // leaves it. No message file was touched by then, so the record
                                 // is dropped and nothing else changes.
                                 return r.substr(0, r.size() - 5);
                             },
                             nullptr, before_the_save},
                    LeftCase{"with_a_record_of_another_user", before_the_save, save_record,
                             [](const fs::path& d) { ASSERT_EQ(::chown((d / "ecla.jnl").c_str(), 4242, 4242), 0); },
                             before_the_save, true},
                    LeftCase{"with_a_link_as_its_record", before_the_save, save_record,
                             [](const fs::path& d) {
                                 fs::rename(d / "ecla.jnl", d / "elsewhere");
                                 // The link leads to a complete record, and still neither it nor
                                 // the message files are touched.
                                 fs::create_symlink("elsewhere", d / "ecla.jnl");
                             },
                             before_the_save, true},
                    LeftCase{"with_a_hard_link_as_its_record", before_the_save, save_record,
                             [](const fs::path& d) { fs::create_hard_link(d / "ecla.jnl", d / "elsewhere"); },
                             before_the_save, true},
                    LeftCase{"of_a_group_member_in_a_group_directory", before_the_save, save_record,
                             share_with_the_group, after_the_save, false},
                    LeftCase{"of_a_group_member_naming_the_configuration", before_the_save,
                             [] { return record_naming("ecla.cfg"); }, share_with_the_group, before_the_save, true,
                             "ecla.jnl names \"ecla.cfg\", which no save writes: ignored"},
                    LeftCase{"naming_the_lock_file", before_the_save, [] { return record_naming("ecla.lck"); }, nullptr,
                             before_the_save, true, "ecla.jnl names \"ecla.lck\", which no save writes: ignored"},
                    LeftCase{"naming_a_path", before_the_save, [] { return record_naming("../comment.bbs"); }, nullptr,
                             before_the_save, true, "ecla.jnl names \"../comment.bbs\", which no save writes: ignored"},
                    LeftCase{"naming_a_message_file_in_another_case", before_the_save,
                             [] { return record_naming("COMMENT.BBS"); }, nullptr, before_the_save, true,
                             "ecla.jnl names \"COMMENT.BBS\", which no save writes: ignored"}),
    [](const testing::TestParamInfo<LeftCase>& i) { return std::string(i.param.name); });

TEST(FileChanges, FindOwnEntryTellsTornFromOthersBytes)
{
    struct Case {
        const char* after;
        pc::AppendFound found;
    };
    const std::string entry = "\r\n   mots\r\n\r\n               - JEAN DUPONT\r\n\r\n\r\n";
    // A tail counts as torn only when all of it is a beginning of the entry: a lone \r\n is, since
    // the entry starts with one. The tail with "autres" shares the first five bytes and then
    // differs, so it is other bytes. A whole entry is also found behind another's entry or in
    // front of an X.
    const Case cases[] = {
        {"", pc::AppendFound::nothing},
        {"\r\n", pc::AppendFound::torn},
        {"\r\n   mots\r\n\r\n   ", pc::AppendFound::torn},
        {"\r\n   mots\r\n\r\n               - JEAN DUPONT\r\n\r\n\r\n", pc::AppendFound::whole},
        {"\r\n   autres\r\n\r\n               - PAUL\r\n\r\n\r\n"
         "\r\n   mots\r\n\r\n               - JEAN DUPONT\r\n\r\n\r\n",
         pc::AppendFound::whole},
        // Another program's entry beginning as this one does is no torn copy of it.
        {"\r\n   autres\r\n", pc::AppendFound::other_bytes},
        {"\r\n   mots\r\n\r\n               - JEAN DUPONT\r\n\r\n\r\nX", pc::AppendFound::whole},
        {"X\r\n   mots", pc::AppendFound::other_bytes},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pc::find_own_entry(c.after, entry), c.found) << testing_pc::printable(c.after);
}

TEST(FileChanges, AreMadeInOrderAndLeaveNoRecord)
{
    TestPc pc;
    put(pc, "commentg.bbs", before_the_save.colour_comment);
    put(pc, "blt.bbs", before_the_save.plain_bulletin);
    put(pc, "bltg.bbs", before_the_save.colour_bulletin);
    EXPECT_EQ(pc.run_code([&] {
        const pc::DirectoryLock lock;
        pc::FileChanges save;
        // The range is a member of a temporary; binding to it keeps the whole record alive for the
        // loop.
        for (const auto& r : a_save().rewrites) save.rewrite(r.name, r.text);
        for (const auto& a : a_save().appends) save.append(a.name, a.entry);
        save.make(lock);
    }),
              RunEnd::returned());
    const Files after{got(pc, "commentg.bbs"), got(pc, "comment.bbs"), got(pc, "bltg.bbs"), got(pc, "blt.bbs")};
    EXPECT_EQ(after, after_the_save);
    EXPECT_FALSE(pc.file_exists("ecla.jnl"));
}

TEST(FileChanges, ARecordMayNameOnlyTheMessageFiles)
{
    for (const char* name : {"commentg.bbs", "comment.bbs", "bltg.bbs", "blt.bbs"})
        EXPECT_TRUE(pc::FileChanges::may_name(name)) << name;
    // Names are matched exactly: another case, a blank at the end or a path in front is refused,
    // as are the configuration, lock and record files.
    for (const char* name : {"ecla.cfg", "ecla.lck", "ecla.jnl", "ecla.reg", "DORINFO1.DEF", "COMMENT.BBS",
                             "../comment.bbs", "sub/blt.bbs", "/etc/passwd", "comment.bbs ", ""})
        EXPECT_FALSE(pc::FileChanges::may_name(name)) << name;
}

// Saves a_save() through FileChanges in the current directory.
void save_a_save()
{
    const pc::DirectoryLock lock;
    pc::FileChanges save;
    for (const auto& r : a_save().rewrites) save.rewrite(r.name, r.text);
    for (const auto& a : a_save().appends) save.append(a.name, a.entry);
    save.make(lock);
}

TEST(FileChanges, ARecordNameHeldByAnotherCostsOnlyTheRecord)
{
    TestPc pc;
    put(pc, "commentg.bbs", before_the_save.colour_comment);
    put(pc, "blt.bbs", before_the_save.plain_bulletin);
    put(pc, "bltg.bbs", before_the_save.colour_bulletin);
    // What no rename can replace: a directory of the record's name (in a sticky directory another
    // user's file or link is the same to this user).
    fs::create_directory(pc.dir / "ecla.jnl");
    EXPECT_EQ(pc.run_code(save_a_save), RunEnd::returned());
    const Files after{got(pc, "commentg.bbs"), got(pc, "comment.bbs"), got(pc, "bltg.bbs"), got(pc, "blt.bbs")};
    EXPECT_EQ(after, after_the_save);
    EXPECT_TRUE(fs::is_directory(pc.dir / "ecla.jnl"));
    EXPECT_EQ(
        pc.machine.dos().program().standard_error,
        std::vector<std::string>{"ecla: ecla.jnl is taken (Is a directory): the save goes on without its record"});
}

TEST(FileChanges, AFailureAfterTheFirstChangeKeepsTheRecordForTheNextProgram)
{
    // The child forks before any machine (and its device thread) exists, and builds its own.
    char dir_template[] = "/tmp/ecla-kept-XXXXXX";
    const fs::path dir = ::mkdtemp(dir_template);
    // Files are written with stdio here because no TestPc may exist in the parent before the fork.
    const auto write = [&](const char* name, const std::string& text) {
        std::FILE* f = std::fopen((dir / name).c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    };
    const auto read = [&](const char* name) {
        std::FILE* f = std::fopen((dir / name).c_str(), "rb");
        std::string text;
        for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
        std::fclose(f);
        return text;
    };
    // The plain bulletin is as long as the file size limit lets a file be: its entry fails (a full
    // disk to this process), after both comment files and the colour entry went in.
    constexpr rlim_t limit = 4096;
    const std::string full(limit, 'p');
    write("commentg.bbs", "old g\r\n");
    write("comment.bbs", "old p\r\n");
    write("bltg.bbs", "B0g");
    write("blt.bbs", full);
    const pid_t child = ::fork();
    if (child == 0) {
        // A write beyond the limit raises SIGXFSZ, which by default ends the process; ignored, it
        // lets the write fail with EFBIG instead.
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit fsize {
            // The limit holds for the child alone, so the parent can complete the save later.
            limit, limit
        };
        ::setrlimit(RLIMIT_FSIZE, &fsize);
        TestPc pc;
        pc.machine.dos().program().current_directory = dir;
        const RunEnd end = pc.run_code(save_a_save);
        const auto& err = pc.machine.dos().program().standard_error;
        const bool said =
            err == std::vector<std::string>{"ecla: the save stays recorded in ecla.jnl: the next door completes it"};
        ::_exit(end == RunEnd::returned() ? (said ? 0 : 2) : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the save did not return; 2: it did not say the record stays";
    EXPECT_EQ(read("commentg.bbs"), "new g\r\n");
    EXPECT_EQ(read("bltg.bbs"), "B0gentry g\r\n");
    EXPECT_EQ(read("blt.bbs"), full);
    EXPECT_TRUE(fs::exists(dir / "ecla.jnl")) << "the record went with the failure";
    // The next program, the disk allowing again, completes the save: each entry once.
    {
        TestPc next;
        next.machine.dos().program().current_directory = dir;
        EXPECT_EQ(next.run_code([] {
            const pc::DirectoryLock lock;
            pc::complete_interrupted_changes(lock);
        }),
                  RunEnd::returned());
    }
    // The colour entry was whole after the failure, so it is found and not added again; the plain
    // one is added behind the 4096 bytes.
    EXPECT_EQ(read("bltg.bbs"), "B0gentry g\r\n");
    EXPECT_EQ(read("blt.bbs"), full + "entry p\r\n");
    EXPECT_FALSE(fs::exists(dir / "ecla.jnl"));
    fs::remove_all(dir);
}

TEST(FileChanges, AFileThatWouldRefuseItsChangeLeavesALeftRecordUncompleted)
{
    TestPc pc;
    put(pc, "commentg.bbs", before_the_save.colour_comment);
    put(pc, "comment.bbs", before_the_save.plain_comment);
    put(pc, "bltg.bbs", before_the_save.colour_bulletin);
    put(pc, "blt.bbs", before_the_save.plain_bulletin);
    pc.write_file("ecla.jnl", save_record());
    // blt.bbs is the last file in the order of the save. That the other three stay unchanged as
    // well shows that completion looks at it before it changes the first.
    fs::permissions(pc.dir / "blt.bbs", fs::perms::owner_read);
    EXPECT_EQ(pc.run_code([] {
        const pc::DirectoryLock lock;
        pc::complete_interrupted_changes(lock);
    }),
              RunEnd::returned());
    const Files after{got(pc, "commentg.bbs"), got(pc, "comment.bbs"), got(pc, "bltg.bbs"), got(pc, "blt.bbs")};
    EXPECT_EQ(after, before_the_save);
    // The record stays, so the save can still be completed once the file allows it.
    EXPECT_TRUE(pc.file_exists("ecla.jnl"));
    EXPECT_EQ(pc.machine.dos().program().standard_error,
              std::vector<std::string>{"ecla: ecla.jnl not completed: append blt.bbs: Permission denied"});
}

} // namespace
