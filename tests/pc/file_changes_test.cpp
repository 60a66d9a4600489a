/*
 * Checks that a save touching several files is either finished or left alone after a kill. The
 * intent record in ecla.jnl lists the rewrites and appends of the save; its encoding is tested
 * first, on its own. The InterruptedSave cases then lay out the files and the record as a kill
 * would leave them, let a program run complete_interrupted_changes under a DirectoryLock, and
 * compare all four files with the expected state. The last tests cover the recognition of an entry
 * already appended and a save that runs to its end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "pc/dos/directory_lock.h"
#include "pc/dos/file_changes.h"
#include "pc/dos/intent_record.h"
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
    // The 3 is the length of "B0g" and "B0p" in before_the_save; the two must change together,
    // since recovery looks for the save's own entry after that many bytes.
    r.appends = {{"bltg.bbs", 3, "entry g\r\n"}, {"blt.bbs", 3, "entry p\r\n"}};
    return r;
}

TEST(IntentRecord, ReadsBackWhatWasWritten)
{
    const pc::IntentRecord r = a_save();
    EXPECT_EQ(pc::decode_intent_record(pc::encode_intent_record(r)), r);
    // A record with no changes is still a valid record and must decode to an empty one, not to
    // nullopt as a damaged one does.
    EXPECT_EQ(pc::decode_intent_record(pc::encode_intent_record({})), pc::IntentRecord{});
}

TEST(IntentRecord, KeepsItsLayout)
{
    // Records written by a door of another version are read by this one: the layout is fixed.
    pc::IntentRecord r;
    r.rewrites = {{"a", "b"}};
    r.appends = {{"c", -1, ""}};
    // The literal is split before a, b, A and c because each is a hexadecimal digit and would
    // otherwise be taken into the \x escape in front of it. The explicit length 45 is needed
    // because of the zero bytes inside. The size -1 appears as eight 0xff bytes.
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
        // Flips a single bit, and does so in turn for each byte of the record, so damage in the
        // header must be noticed as well as damage in names or texts.
        changed[at] = static_cast<char>(changed[at] ^ 0x20);
        EXPECT_EQ(pc::decode_intent_record(changed), std::nullopt) << "byte " << at << " changed";
    }
    EXPECT_EQ(pc::decode_intent_record(bytes + "x"), std::nullopt);
}

TEST(IntentRecord, NamesOnlyFilesOfItsOwnDirectory)
{
    for (const char* name : {"../comment.bbs", "/etc/passwd", "sub\\file", "", ".."}) {
        // The encoder is given these names as they are; it is decoding that has to turn the whole
        // record down. Both kinds of slash, an empty name and the parent directory are covered.
        pc::IntentRecord r;
        r.rewrites = {{name, "x"}};
        EXPECT_EQ(pc::decode_intent_record(pc::encode_intent_record(r)), std::nullopt) << name;
    }
}

// A snapshot of the four files, colour before plain. An empty optional means the file does not
// exist, which is different from an empty file.
struct Files {
    std::optional<std::string> colour_comment, plain_comment, colour_bulletin, plain_bulletin;
    bool operator==(const Files&) const = default;
};
// Has to be declared before the printer of Files: its argument types belong to std, so
// argument-dependent lookup would not find it in this namespace.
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
const Files after_the_save{"new g\r\n", "new p\r\n", "B0gentry g\r\n", "B0pentry p\r\n"};

// One state left by a kill and what recovery must make of it. The record is a function, so its
// bytes are made when the test body runs. As after has no default and follows prepare, a case
// without preparation still has to pass nullptr.
struct LeftCase {
    const char* name;
    Files found;                                            // the files as the killed save left them
    std::function<std::string()> record;                    // the record's bytes as left
    std::function<void(const fs::path&)> prepare = nullptr; // more to the node directory
    Files after;                                            // once the next program has started
    bool record_stays = false;                              // a record not this program's to remove
};
std::ostream& operator<<(std::ostream& os, const LeftCase& c) { return os << c.name; }

std::string save_record() { return pc::encode_intent_record(a_save()); }

class InterruptedSave : public testing::TestWithParam<LeftCase> {};

// Writes nothing for an empty optional, so the file stays missing; got reads a missing file back
// as an empty optional, and the two states compare equal.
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
    if (c.record_stays && c.prepare && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    TestPc pc;
    put(pc, "commentg.bbs", c.found.colour_comment);
    put(pc, "comment.bbs", c.found.plain_comment);
    put(pc, "bltg.bbs", c.found.colour_bulletin);
    put(pc, "blt.bbs", c.found.plain_bulletin);
    pc.write_file("ecla.jnl", c.record());
    // Has to come after the record is written, because the preparations change the owner of
    // ecla.jnl or put a link in its place.
    if (c.prepare) c.prepare(pc.dir);
    bool left = false;
    EXPECT_EQ(pc.run_code([&] {
        left = pc::interrupted_changes_left();
        const pc::DirectoryLock lock;
        pc::complete_interrupted_changes(lock);
    }),
              RunEnd::returned());
    // Expected in every case, even for a cut record, a link or another user's file: the question
    // is whether something was left, not whether it can be used.
    EXPECT_TRUE(left);
    const Files after{got(pc, "commentg.bbs"), got(pc, "comment.bbs"), got(pc, "bltg.bbs"), got(pc, "blt.bbs")};
    EXPECT_EQ(after, c.after);
    // symlink_status looks at the link itself, so a link left as the record counts as present
    // whatever it points to. The cut record is expected to be gone, although it changed no file.
    EXPECT_EQ(fs::exists(fs::symlink_status(pc.dir / "ecla.jnl")), c.record_stays);
    EXPECT_TRUE(pc.machine.dos().program().standard_error.empty());
}

std::string with_colour_bulletin_missing()
{
    pc::IntentRecord r = a_save();
    // Says that bltg.bbs did not exist before the save. The case using this expects both comment
    // files rewritten, bltg.bbs not created and blt.bbs still without its entry.
    r.appends[0].size_before = -1;
    return pc::encode_intent_record(r);
}

// The first five cases stop the save at successive points, and all must end in after_the_save.
// With "B0gent", the bytes after the recorded size 3 are "ent", a beginning of "entry g", so they
// are cut off and the entry is written whole. With "B0gentXYZ" they are no such beginning, so they
// stay and the entry follows them. A whole entry found after byte 3 is not written twice, and a
// file shorter than 3 bytes gets the entry at its present end.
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
                                 // Without its last 5 bytes the record does not decode, so no file
                                 // may change.
                                 return r.substr(0, r.size() - 5);
                             },
                             nullptr, before_the_save},
                    LeftCase{"with_a_record_of_another_user", before_the_save, save_record,
                             [](const fs::path& d) { ASSERT_EQ(::chown((d / "ecla.jnl").c_str(), 4242, 4242), 0); },
                             before_the_save, true},
                    LeftCase{"with_a_link_as_its_record", before_the_save, save_record,
                             [](const fs::path& d) {
                                 fs::rename(d / "ecla.jnl", d / "elsewhere");
                                 // The link leads to a complete record, so being a link is the
                                 // only reason left to refuse it. The rename before it frees the
                                 // name, which create_symlink needs.
                                 fs::create_symlink("elsewhere", d / "ecla.jnl");
                             },
                             before_the_save, true}),
    [](const testing::TestParamInfo<LeftCase>& i) { return std::string(i.param.name); });

TEST(FileChanges, FindOwnEntryTellsTornFromOthersBytes)
{
    struct Case {
        const char* after;
        pc::AppendFound found;
    };
    // The entry begins with a line end and three spaces, as the other program's entry below does.
    // Those five shared bytes alone would count as torn; the sixth, m against a, makes the
    // difference.
    const std::string entry = "\r\n   mots\r\n\r\n               - JEAN DUPONT\r\n\r\n\r\n";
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
    // comment.bbs is deliberately not put here, yet it is expected afterwards with its new text: a
    // rewrite also has to create a file that is missing.
    put(pc, "commentg.bbs", before_the_save.colour_comment);
    put(pc, "blt.bbs", before_the_save.plain_bulletin);
    put(pc, "bltg.bbs", before_the_save.colour_bulletin);
    EXPECT_EQ(pc.run_code([&] {
        const pc::DirectoryLock lock;
        pc::FileChanges save;
        // Looping over a member of the returned record keeps the whole temporary alive until the
        // loop ends. The sizes held in a_save are not handed to append below, only names and
        // entries.
        for (const auto& r : a_save().rewrites) save.rewrite(r.name, r.text);
        for (const auto& a : a_save().appends) save.append(a.name, a.entry);
        save.make(lock);
    }),
              RunEnd::returned());
    const Files after{got(pc, "commentg.bbs"), got(pc, "comment.bbs"), got(pc, "bltg.bbs"), got(pc, "blt.bbs")};
    EXPECT_EQ(after, after_the_save);
    EXPECT_FALSE(pc.file_exists("ecla.jnl"));
}

} // namespace
