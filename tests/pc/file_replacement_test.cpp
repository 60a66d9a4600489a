/*
 * Checks what pc::TextFile leaves on the file system when a DOS program rewrites or appends to a
 * file: contents, mode, owner, links and stray temporaries. In the main suite `before` prepares
 * the machine's directory, replace_comment() runs inside the emulated program, and `after`
 * inspects the directory once the DOS error has been compared. Cases that need real permission
 * checks or a file size limit run in a forked child, which builds its own machine and reports the
 * DOS error as its exit status. The last tests use checked I/O, where a failure halts the run and
 * leaves a message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pc/dos/text_file.h"
#include "test_pc.h"
#include "thread_sanitizer.h"

using testing_pc::TestPc;
namespace fs = std::filesystem;

namespace {

// Rewrites "c.bbs" through a replacement with "new"; gives the DOS error of the first failing step.
int replace_comment()
{
    pc::TextFile f;
    f.assign("c.bbs");
    if (const int error = f.rewrite(pc::IoCheck::off, pc::Replace::atomically); error != 0) return error;
    f.write_line("new", pc::IoCheck::off);
    return f.close(pc::IoCheck::off);
}

// Counts the names directly in `dir`, a subdirectory as one, so a temporary left behind shows up
// as one entry too many.
std::size_t entries(const fs::path& dir)
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// Uses lstat(), so a link or FIFO is described itself and not followed or opened. A failure is
// recorded without stopping the test. The return type needs the word struct because the function
// stat() hides the type's name.
struct stat stat_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

mode_t current_umask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// A process id that no process has any more.
pid_t dead_pid()
{
    // The child must be reaped as well as ended: until waitpid() collects it, it is a zombie that
    // still holds its id. _exit() keeps it from running the parent's exit handlers.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// `error` is the DOS code expected from replace_comment(): 0 for success, 5 for access denied.
// `name` becomes part of the test's name, so it may hold only letters, digits and underscores.
struct ReplacementCase {
    const char* name;
    std::function<void(const fs::path&)> before;
    int error;
    std::function<void(const fs::path&)> after;
    bool needs_root = false; // the case gives files to another user
};
std::ostream& operator<<(std::ostream& os, const ReplacementCase& c) { return os << c.name; }

class Replacement : public testing::TestWithParam<ReplacementCase> {};

TEST_P(Replacement, KeepsWhatTheFileWasAndRefusesWhatDosRefuses)
{
    if (GetParam().needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    TestPc pc;
    GetParam().before(pc.dir);
    // Starts at a value that no case expects, so a run that ends before replace_comment() returns
    // cannot pass for success.
    int error = -1;
    EXPECT_EQ(pc.run_code([&] { error = replace_comment(); }), testing_pc::RunEnd::returned());
    EXPECT_EQ(error, GetParam().error);
    GetParam().after(pc.dir);
}

void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string content(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

INSTANTIATE_TEST_SUITE_P(
    Files, Replacement,
    testing::Values(ReplacementCase{"read_only_file_fails_with_5_and_nothing_written",
                                    [](const fs::path& d) {
                                        write(d / "c.bbs", "old\r\n");
                                        // A rename over a file needs write permission only on the
                                        // directory, so mode 0440 would not stop one by itself,
                                        // and root could even open the file for writing. Error 5
                                        // is expected all the same.
                                        fs::permissions(d / "c.bbs", fs::perms::owner_read | fs::perms::group_read);
                                    },
                                    5,
                                    [](const fs::path& d) {
                                        EXPECT_EQ(content(d / "c.bbs"), "old\r\n");
                                        EXPECT_EQ(entries(d), 1u);
                                    }},
                    ReplacementCase{"directory_in_its_place_fails_with_5",
                                    [](const fs::path& d) { fs::create_directory(d / "c.bbs"); }, 5,
                                    [](const fs::path& d) {
                                        EXPECT_TRUE(fs::is_directory(d / "c.bbs"));
                                        EXPECT_EQ(entries(d), 1u);
                                    }},
                    ReplacementCase{"symbolic_link_is_followed_and_its_target_replaced",
                                    [](const fs::path& d) {
                                        fs::create_directory(d / "shared");
                                        write(d / "shared" / "c.bbs", "old\r\n");
                                        fs::create_symlink("shared/c.bbs", d / "c.bbs");
                                    },
                                    0,
                                    [](const fs::path& d) {
                                        // symlink_status() looks at the link itself; a rename onto
                                        // the name c.bbs would have put a regular file here and
                                        // left the target old.
                                        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d / "c.bbs")));
                                        EXPECT_EQ(content(d / "shared" / "c.bbs"), "new\r\n");
                                        EXPECT_EQ(entries(d / "shared"), 1u) << "no temporary left beside the target";
                                    }},
                    ReplacementCase{"mode_owner_and_group_are_kept",
                                    [](const fs::path& d) {
                                        write(d / "c.bbs", "old\r\n");
                                        ::chmod((d / "c.bbs").c_str(), 0640);
                                        if (::geteuid() == 0) {
                                            // A node directory shared with the file's group: its members' files are the
                                            // sysop's.
                                            ASSERT_EQ(::chown(d.c_str(), static_cast<uid_t>(-1), 1234), 0);
                                            ASSERT_EQ(::chmod(d.c_str(), 02770), 0);
                                            // Owner 4321 is not the running user, yet it must
                                            // survive here, where file and directory share group
                                            // 1234. In the next case the directory is not prepared
                                            // this way, and the file of user 4242 becomes the
                                            // program's own.
                                            ASSERT_EQ(::chown((d / "c.bbs").c_str(), 4321, 1234), 0);
                                        }
                                    },
                                    0,
                                    [](const fs::path& d) {
                                        const struct stat st = stat_of(d / "c.bbs");
                                        EXPECT_EQ(st.st_mode & 07777, 0640u);
                                        if (::geteuid() == 0) {
                                            EXPECT_EQ(st.st_uid, 4321u);
                                            EXPECT_EQ(st.st_gid, 1234u);
                                        }
                                        EXPECT_EQ(content(d / "c.bbs"), "new\r\n");
                                    }},
                    ReplacementCase{"another_users_file_is_replaced_by_one_of_the_programs_own",
                                    [](const fs::path& d) {
                                        write(d / "c.bbs", "theirs\r\n");
                                        ASSERT_EQ(::chmod((d / "c.bbs").c_str(), 0666), 0);
                                        ASSERT_EQ(::chown((d / "c.bbs").c_str(), 4242, 4242), 0);
                                    },
                                    0,
                                    [](const fs::path& d) {
                                        const struct stat st = stat_of(d / "c.bbs");
                                        // The old 0666 is not carried over: the file gets 0644
                                        // less the umask. With umask 022 that is 0644, with 077 it
                                        // is 0600.
                                        EXPECT_EQ(st.st_mode & 07777, 0644u & ~current_umask());
                                        EXPECT_EQ(st.st_uid, ::geteuid());
                                        EXPECT_EQ(content(d / "c.bbs"), "new\r\n");
                                    },
                                    true},
                    ReplacementCase{"a_fifo_in_its_place_is_refused_and_stays",
                                    [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "c.bbs").c_str(), 0666), 0); }, 5,
                                    [](const fs::path& d) {
                                        // Opening a FIFO for writing normally blocks until a
                                        // reader comes, and there is none here, so a replacement
                                        // that simply opened the name would hang instead of
                                        // failing with 5.
                                        EXPECT_TRUE(S_ISFIFO(stat_of(d / "c.bbs").st_mode));
                                        EXPECT_EQ(entries(d), 1u);
                                    }},
                    ReplacementCase{
                        "own_temporaries_of_dead_processes_are_removed_and_nothing_else",
                        [](const fs::path& d) {
                            // The name to be cleaned up is the file's name, .tmp, a process id, a
                            // dot and six characters: c.bbs.tmp4711.x7Qm2P if 4711 is the dead
                            // process. Of the files below only the one marked torn meets every
                            // condition.
                            const std::string dead = std::to_string(dead_pid());
                            write(d / "c.bbs", "old\r\n");
                            write(d / ("c.bbs.tmp" + dead + ".x7Qm2P"), "torn");
                            // The parent process is still running during the test, so its
                            // temporary counts as in use.
                            write(d / ("c.bbs.tmp" + std::to_string(::getppid()) + ".x7Qm2P"), "live");
                            write(d / ("c.bbs.tmp" + dead), "an older pattern");
                            write(d / ("c.bbs.tmp" + dead + ".x7Qm2"), "too short");
                            write(d / "c.bbs.tmpnotes", "not a temporary");
                            // The suffix has the right six characters; only the owner, changed
                            // below, saves this file.
                            write(d / ("c.bbs.tmp" + dead + ".theirs"), "another user's");
                            ASSERT_EQ(::chown((d / ("c.bbs.tmp" + dead + ".theirs")).c_str(), 4242, 4242), 0);
                            // Name and owner fit here, but this is a link, not a regular file.
                            fs::create_symlink("c.bbs.tmpnotes", d / ("c.bbs.tmp" + dead + ".aLink0"));
                        },
                        0,
                        [](const fs::path& d) {
                            EXPECT_EQ(content(d / "c.bbs"), "new\r\n");
                            std::vector<std::string> left;
                            for (const auto& e : fs::directory_iterator(d))
                                left.push_back(e.path().filename().string());
                            std::sort(left.begin(), left.end());
                            // Eight entries were made and one goes, which leaves seven, c.bbs
                            // among them.
                            ASSERT_EQ(left.size(), 7u) << testing::PrintToString(left);
                            // A surviving name may contain .x7Qm2P exactly when it carries the
                            // live parent's id. The dead process's file would have the suffix
                            // without that id and fail; the shorter .x7Qm2 has neither and passes.
                            for (const std::string& name : left)
                                EXPECT_EQ(name.find(".x7Qm2P") != std::string::npos,
                                          name.find(".tmp" + std::to_string(::getppid())) != std::string::npos)
                                    << name << ": only the dead process's own temporary goes";
                        },
                        true},
                    ReplacementCase{"another_users_link_is_refused_and_its_target_untouched",
                                    [](const fs::path& d) {
                                        write(d / "target", "theirs\r\n");
                                        fs::create_symlink("target", d / "c.bbs");
                                        // lchown() changes the link itself; chown() would follow
                                        // it and give away the target instead.
                                        ASSERT_EQ(::lchown((d / "c.bbs").c_str(), 4242, 4242), 0);
                                    },
                                    5,
                                    [](const fs::path& d) {
                                        EXPECT_EQ(content(d / "target"), "theirs\r\n");
                                        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d / "c.bbs")));
                                        EXPECT_EQ(entries(d), 2u);
                                    },
                                    true},
                    ReplacementCase{"a_chain_through_another_users_link_is_refused",
                                    [](const fs::path& d) {
                                        fs::create_directory(d / "shared");
                                        write(d / "target", "theirs\r\n");
                                        fs::create_symlink("../target", d / "shared" / "c.bbs");
                                        ASSERT_EQ(::lchown((d / "shared" / "c.bbs").c_str(), 4242, 4242), 0);
                                        // This first link belongs to the running user; only the
                                        // second, inside shared, belongs to 4242. Looking at the
                                        // first link's owner alone would let the write through to
                                        // d/target.
                                        fs::create_symlink("shared/c.bbs", d / "c.bbs");
                                    },
                                    5,
                                    [](const fs::path& d) {
                                        EXPECT_EQ(content(d / "target"), "theirs\r\n");
                                        EXPECT_EQ(entries(d / "shared"), 1u);
                                        EXPECT_EQ(entries(d), 3u);
                                    },
                                    true}),
    [](const testing::TestParamInfo<ReplacementCase>& i) { return std::string(i.param.name); });

// Runs `body` in a child process as the unprivileged user nobody (65534) and gives its exit
// status; root would bypass the permissions these cases are about.
int as_nobody(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group. Status 99 marks a failed switch and matches no case.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal gives 100 plus its number, such as 106 for SIGABRT, so a crash
    // cannot look like error 0 or 5.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

struct UnprivilegedCase {
    const char* name;
    mode_t directory_mode;
    uid_t file_owner;
    int error;
    const char* content_after;
};
std::ostream& operator<<(std::ostream& os, const UnprivilegedCase& c) { return os << c.name; }

class UnprivilegedReplacement : public testing::TestWithParam<UnprivilegedCase> {};

TEST_P(UnprivilegedReplacement, FollowsThePermissionsOfTheFileAndItsDirectory)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the case as the user nobody";
    if (under_thread_sanitizer) GTEST_SKIP() << forked_machine_skip;
    const UnprivilegedCase& c = GetParam();
    // No machine (and no device thread) exists here when the child forks: it builds its own.
    char dir_template[] = "/tmp/ecla-unprivileged-XXXXXX";
    const fs::path dir = ::mkdtemp(dir_template);
    const fs::path node = dir / "node";
    fs::create_directory(node);
    write(node / "c.bbs", "old\r\n");
    ASSERT_EQ(::chown((node / "c.bbs").c_str(), c.file_owner, c.file_owner), 0);
    ASSERT_EQ(::chmod((node / "c.bbs").c_str(), 0644), 0);
    // mkdtemp() makes the directory with mode 0700, and the user nobody could not get through that
    // to node.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(node.c_str(), c.directory_mode), 0);
    // Taken before the run: a rewrite in place keeps the inode, while a new file renamed over the
    // old one would bring another.
    const ino_t inode = stat_of(node / "c.bbs").st_ino;
    const int status = as_nobody([&] {
        TestPc child;
        child.machine.dos().program().current_directory = node;
        // A failed EXPECT in the child only prints; the parent judges by the exit status. If the
        // run ends early, -1 arrives as 255, since a status keeps the low eight bits.
        int error = -1;
        EXPECT_EQ(child.run_code([&] { error = replace_comment(); }), testing_pc::RunEnd::returned());
        return error;
    });
    EXPECT_EQ(status, c.error);
    EXPECT_EQ(content(node / "c.bbs"), c.content_after);
    EXPECT_EQ(entries(node), 1u);
    if (c.error == 0) {
        EXPECT_EQ(stat_of(node / "c.bbs").st_ino, inode) << "rewritten in place";
    }
    ::chmod(node.c_str(), 0755);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// In the first case mode 0555 keeps the user nobody from creating a temporary, but he owns the
// file and may write to it. In the second, mode 0777 would allow a rename over root's file, yet
// 0644 gives others only reading, so the answer is 5.
INSTANTIATE_TEST_SUITE_P(Permissions, UnprivilegedReplacement,
                         testing::Values(UnprivilegedCase{"unwritable_directory_rewrites_the_file_in_place", 0555,
                                                          65534, 0, "new\r\n"},
                                         UnprivilegedCase{"file_of_another_user_is_read_only", 0777, 0, 5, "old\r\n"}),
                         [](const testing::TestParamInfo<UnprivilegedCase>& i) { return std::string(i.param.name); });

TEST(BulletinAppend, AShortWriteIsCutBackToTheOldEnd)
{
    // The child forks before any machine (and its device thread) exists, and builds its own.
    char dir_template[] = "/tmp/ecla-append-XXXXXX";
    const fs::path dir = ::mkdtemp(dir_template);
    const fs::path bulletin = dir / "b.bbs";
    std::ofstream(bulletin, std::ios::binary) << "old\r\n";
    const pid_t child = ::fork();
    if (child == 0) {
        // A disk with room for 20 bytes of this file: the 63-byte entry cannot fit.
        std::signal(SIGXFSZ, SIG_IGN);
        // The file may reach offset 20 and already has 5 bytes, so only 15 of the 63 new ones fit
        // before writing fails. With SIGXFSZ ignored, that failure is an error from write() and
        // not a signal that kills the child.
        const struct rlimit limit {
            20, 20
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int error = -1;
        TestPc pc;
        const testing_pc::RunEnd end = pc.run_code([&] {
            pc::TextFile f;
            f.assign(bulletin.string());
            f.append(pc::IoCheck::off);
            f.write(std::string(61, 'x'), pc::IoCheck::off);
            f.write_line({}, pc::IoCheck::off);
            // The results of the earlier calls are dropped; the short write must be reported here.
            error = f.close(pc::IoCheck::off);
        });
        ::_exit(end == testing_pc::RunEnd::returned() ? error : 200);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::ifstream in(bulletin, std::ios::binary);
    const std::string after{std::istreambuf_iterator<char>(in), {}};
    fs::remove_all(dir);
    // The assertions wait until the directory is gone, because a failed ASSERT returns at once and
    // would leave it behind.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101) << "200: the run did not end as it should";
    EXPECT_EQ(after, "old\r\n");
}

TEST(TextFile, ACheckedFailureNamesTheOperationTheFileAndTheReason)
{
    TestPc pc;
    fs::create_directory(pc.dir / "commentg.bbs");
    const testing_pc::RunEnd code = pc.run_code([] {
        pc::TextFile f;
        f.assign("commentg.bbs");
        f.rewrite(pc::IoCheck::on, pc::Replace::atomically);
    });
    EXPECT_EQ(code, testing_pc::RunEnd::halted(5));
    ASSERT_EQ(pc.machine.dos().program().standard_error.size(), 1u);
    // The message adds the system's own reason, because 5 alone also stands for read-only files,
    // FIFOs and refused links.
    EXPECT_EQ(pc.machine.dos().program().standard_error[0], "ecla: rewrite commentg.bbs: Is a directory (error 5)");
}

TEST(TextFile, AnotherUsersLinkIsRefusedByName)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    TestPc pc;
    pc.write_file("target", "theirs");
    fs::create_symlink("target", pc.dir / "comment.bbs");
    ASSERT_EQ(::lchown((pc.dir / "comment.bbs").c_str(), 4242, 4242), 0);
    // Both ways of rewriting must refuse the link: in place, the write would otherwise go through
    // it to target.
    for (const bool atomically : {true, false}) {
        pc.machine.dos().program().standard_error.clear();
        const testing_pc::RunEnd code = pc.run_code([&] {
            pc::TextFile f;
            f.assign("comment.bbs");
            f.rewrite(pc::IoCheck::on, atomically ? pc::Replace::atomically : pc::Replace::in_place);
        });
        EXPECT_EQ(code, testing_pc::RunEnd::halted(5));
        ASSERT_EQ(pc.machine.dos().program().standard_error.size(), 1u);
        EXPECT_EQ(pc.machine.dos().program().standard_error[0],
                  "ecla: rewrite comment.bbs: " + (pc.dir / "comment.bbs").string() +
                      " is a link of user 4242, not followed (error 5)");
    }
    EXPECT_EQ(pc.read_file("target"), "theirs");
}

} // namespace
