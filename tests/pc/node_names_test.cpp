/*
 * Puts files, links and a FIFO of several owners into a scratch directory and checks which of them
 * a program gets when it asks for "ecla.reg". Names such as "ecla.reg" and "ECLA.REG" are separate
 * entries on a case-sensitive host but one name to DOS, so ownership and age decide between them.
 * Each NameCase carries a planting function and the expected outcome; the parameterized test
 * builds the directory, plants, reads one line inside the emulated program and compares text,
 * refusal and standard error. The last test skips the file system search and asks
 * node_file_trusted() directly. Both need root, because they give files or directories to other
 * users.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "pc/dos/path.h"
#include "pc/dos/text_file.h"
#include "pc/node_files/shared_files.h"
#include "test_pc.h"

using testing_pc::RunEnd;
using testing_pc::TestPc;
namespace fs = std::filesystem;

namespace {

// The expected messages below spell this number out as "user 4242", so the two have to change
// together.
constexpr uid_t other_user = 4242;
constexpr gid_t other_group = 4242;
// Differs from other_group, so a file can belong to another user and still be either inside or
// outside the directory's group.
constexpr gid_t board_group = 4200;

// The file `name` in `dir`, with `text`, written `age` hours ago, owned by `uid`:`gid`, mode `mode`.
void put(const fs::path& dir, const std::string& name, const std::string& text, int age, uid_t uid, gid_t gid,
         mode_t mode = 0644)
{
    // The order matters: writing the text sets the modification time, so the age is put on last.
    // The mode is set with chmod because the umask would cut bits such as group write from a newly
    // created file. A failed ASSERT leaves only this function, and the calling test runs on.
    const fs::path path = dir / name;
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    // A larger age means an older file: 2 lies behind 0, so a file planted with 0 is the newer of
    // the two.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(age));
}

// A link `name` to `target` made by `uid`, newer than anything else.
void link(const fs::path& dir, const std::string& name, const fs::path& target, uid_t uid)
{
    fs::create_symlink(target, dir / name);
    // lchown changes the link itself; chown would follow it and give the target to `uid`. The same
    // number serves as the link's group.
    ASSERT_EQ(::lchown((dir / name).c_str(), uid, uid), 0);
}

// One directory layout and what a read in it must give. The name also becomes part of the test's
// name, so it has to be unique and made of letters, digits and underscores.
struct NameCase {
    const char* name;
    mode_t directory_mode; // the node directory, of the group board_group
    // Runs once the node directory has its final owner and mode; `secret` is the path of a file
    // outside that directory, for cases that link to it.
    std::function<void(const fs::path& dir, const fs::path& secret)> plant;
    const char* read;                 // what a read of "ecla.reg" takes; "" for nothing
    // Written without the "ecla: " prefix, which the test puts in front of each line before
    // comparing.
    std::vector<std::string> skipped; // the lines about names passed over (before the directory)
    const char* refusal = "";         // when nothing is read: why the name as asked is not
};
std::ostream& operator<<(std::ostream& os, const NameCase& c) { return os << c.name; }

class NodeName : public testing::TestWithParam<NameCase> {};

// Which of the names of one DOS file a read takes: only the door's user's, root's, or in a directory
// shared by group its group's; a link only of the door's user or root; never another user's file,
// however new, and never through another user's link to a file only the door's user may read.
TEST_P(NodeName, TakesOnlyNamesTheDirectoryTrusts)
{
    // Past this line the effective user is 0, so a file planted with uid 0 is the door user's own
    // and root's at once.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    const NameCase& c = GetParam();
    TestPc pc;
    const fs::path secret_dir = pc.dir / "home";
    fs::create_directory(secret_dir);
    const fs::path secret = secret_dir / "secret";
    // Lies outside the node directory, so only a link can lead a read of "ecla.reg" to it. Its
    // text differs from every planted text, which makes a followed link show in the result. The
    // line end is not part of what read_line() gives back.
    put(secret_dir, "secret", "SECRET-LINE-ONE\r\n", 0, 0, 0, 0600);
    const fs::path node = pc.dir / "node";
    fs::create_directory(node);
    ASSERT_EQ(::chown(node.c_str(), 0, board_group), 0);
    // Set explicitly because the umask applies to a new directory, and creating it does not ask
    // for the sticky bit.
    ASSERT_EQ(::chmod(node.c_str(), c.directory_mode), 0);
    // The program opens a bare file name, which is looked up here.
    pc.machine.dos().program().current_directory = node;
    c.plant(node, secret);

    pc::Text line;
    // Starts as something other than 0, so a run that ends before reset() counts as nothing read.
    int error = -1;
    std::string refusal;
    EXPECT_EQ(pc.run_code([&] {
        pc::TextFile f;
        f.assign("ecla.reg");
        // With checking off, a refused open comes back as a number and the program runs on to its
        // normal end, which the cases that read nothing also expect.
        error = f.reset(pc::IoCheck::off, pc::Accept::regular_file);
        refusal = f.refusal();
        if (error == 0) f.read_line(line);
    }),
              RunEnd::returned());
    // An opened file with an empty first line would also compare equal to ""; the refusal checked
    // next tells the two apart.
    EXPECT_EQ(error == 0 ? line.str() : std::string(), c.read);
    EXPECT_EQ(refusal, c.refusal);
    std::vector<std::string> expected;
    for (const std::string& s : c.skipped) expected.push_back("ecla: " + s);
    // The whole list is compared, so a case with no skipped names also proves that nothing was
    // printed.
    EXPECT_EQ(pc.machine.dos().program().standard_error, expected);
}

// Anyone may create a name here, but the sticky bit keeps users from removing or renaming each
// other's.
const mode_t sticky = 01777;
// The group may write and others may not; the setgid bit hands the directory's group on to new
// files, though put() sets the group itself.
const mode_t group_shared = 02775;

INSTANTIATE_TEST_SUITE_P(
    Plants, NodeName,
    testing::Values(NameCase{"own_file",
                             sticky,
                             [](const fs::path& d, const fs::path&) { put(d, "ecla.reg", "own", 1, 0, 0); },
                             "own",
                             {}},
                    NameCase{"newer_variant_of_another_user_passed_over",
                             sticky,
                             [](const fs::path& d, const fs::path&) {
                                 // The own file is two hours old and the other user's is new.
                                 // Choosing by age alone would give "theirs"; the owner rules that
                                 // one out first, leaving "own".
                                 put(d, "ecla.reg", "own", 2, 0, 0);
                                 put(d, "ECLA.REG", "theirs", 0, other_user, other_group);
                             },
                             "own",
                             {"ECLA.REG is a file of user 4242, not used"}},
                    NameCase{"another_users_link_to_a_secret_passed_over",
                             sticky,
                             [](const fs::path& d, const fs::path& secret) {
                                 put(d, "ecla.reg", "own", 2, 0, 0);
                                 link(d, "ECLA.REG", secret, other_user);
                             },
                             "own",
                             {"ECLA.REG is a link of user 4242, not followed"}},
                    NameCase{"another_users_link_alone_is_not_followed",
                             sticky,
                             [](const fs::path& d, const fs::path& secret) { link(d, "ecla.reg", secret, other_user); },
                             "",
                             {},
                             "is a link of user 4242, not followed"},
                    NameCase{"another_users_file_alone_is_not_read",
                             sticky,
                             [](const fs::path& d, const fs::path&) {
                                 // Here the untrusted file has the very name asked for and there
                                 // is no other to fall back on. The reason therefore comes from
                                 // refusal(), without a file name, and standard error stays empty.
                                 put(d, "ecla.reg", "theirs", 0, other_user, other_group);
                             },
                             "",
                             {},
                             "is a file of user 4242, not used"},
                    NameCase{"another_users_fifo_passed_over",
                             sticky,
                             [](const fs::path& d, const fs::path&) {
                                 put(d, "ecla.reg", "own", 2, 0, 0);
                                 // A third spelling, and newer than the regular file. The message
                                 // names the kind of entry, FIFO here, as well as its owner.
                                 ASSERT_EQ(::mkfifo((d / "Ecla.Reg").c_str(), 0666), 0);
                                 ASSERT_EQ(::chown((d / "Ecla.Reg").c_str(), other_user, other_group), 0);
                             },
                             "own",
                             {"Ecla.Reg is a FIFO of user 4242, not used"}},
                    NameCase{"own_link_followed",
                             sticky,
                             [](const fs::path& d, const fs::path& secret) {
                                 // The older file is trusted too, so reading the secret's line
                                 // shows both that an own link is followed and that the newest
                                 // trusted name wins.
                                 put(d, "ecla.reg", "own", 2, 0, 0);
                                 link(d, "ECLA.REG", secret, 0);
                             },
                             "SECRET-LINE-ONE",
                             {}},
                    NameCase{"group_members_newer_file_taken_in_a_group_directory",
                             group_shared,
                             [](const fs::path& d, const fs::path&) {
                                 put(d, "ecla.reg", "own", 2, 0, 0);
                                 put(d, "ECLA.REG", "group", 0, other_user, board_group, 0664);
                             },
                             "group",
                             {}},
                    NameCase{"group_members_file_others_may_write_passed_over",
                             group_shared,
                             [](const fs::path& d, const fs::path&) {
                                 put(d, "ecla.reg", "own", 2, 0, 0);
                                 // Differs from the case before in one permission bit: 0666 lets
                                 // others write where 0664 does not, and that alone costs the file
                                 // its trust.
                                 put(d, "ECLA.REG", "theirs", 0, other_user, board_group, 0666);
                             },
                             "own",
                             {"ECLA.REG is a file of user 4242, not used"}},
                    NameCase{"file_of_another_group_passed_over_in_a_group_directory",
                             group_shared,
                             [](const fs::path& d, const fs::path&) {
                                 put(d, "ecla.reg", "own", 2, 0, 0);
                                 // Others cannot write to a 0640 file, so only its group, 4242
                                 // instead of 4200, can be what rules it out.
                                 put(d, "ECLA.REG", "theirs", 0, other_user, other_group, 0640);
                             },
                             "own",
                             {"ECLA.REG is a file of user 4242, not used"}},
                    NameCase{"group_members_link_not_followed_in_a_group_directory",
                             group_shared,
                             [](const fs::path& d, const fs::path& secret) {
                                 put(d, "ecla.reg", "own", 2, 0, 0);
                                 link(d, "ECLA.REG", secret, other_user);
                             },
                             "own",
                             {"ECLA.REG is a link of user 4242, not followed"}}),
    [](const testing::TestParamInfo<NameCase>& i) { return std::string(i.param.name); });

// The trust rule itself, on the owner, group and mode of a file in directories of each kind.
TEST(NodeFileTrusted, TrustsTheUserRootTheDirectorysOwnerAndASharingGroup)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories to other users";
    TestPc pc;
    // dir_mode and dir_owner describe the directory, whose group is board_group in each case; uid,
    // gid and mode describe the file in it.
    struct Case {
        const char* name;
        mode_t dir_mode;
        uid_t dir_owner;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        bool trusted;
    };
    // User 4343 is a third party who owns most of the directories. The first two rows show that
    // write permission for others does not matter on a file of the door's user or of the
    // directory's owner. In the last row the file has the directory's group, but 0755 gives that
    // group no write access, so membership counts for nothing.
    const Case cases[] = {
        {"own", 0755, 4343, 0, 0, 0666, true},
        {"directory_owners", 0755, 4343, 4343, 4343, 0666, true},
        {"another_users_in_a_private_directory", 0755, 4343, other_user, other_group, 0644, false},
        {"another_users_in_a_sticky_directory", 01777, 0, other_user, other_group, 0600, false},
        {"group_members_in_a_group_directory", 02775, 4343, other_user, board_group, 0664, true},
        {"group_members_others_may_write", 02775, 4343, other_user, board_group, 0666, false},
        {"group_members_where_the_group_may_not_write", 0755, 4343, other_user, board_group, 0644, false},
    };
    for (const Case& c : cases) {
        const fs::path dir = pc.dir / c.name;
        fs::create_directory(dir);
        ASSERT_EQ(::chown(dir.c_str(), c.dir_owner, board_group), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
        // No file is created: the rule gets a zeroed stat with only owner, group and mode filled
        // in, while the directory is a real one on disk.
        struct stat file {};
        file.st_uid = c.uid;
        file.st_gid = c.gid;
        file.st_mode = S_IFREG | c.mode;
        EXPECT_EQ(pc::node_file_trusted(dir, file), c.trusted) << c.name;
    }
}

} // namespace
