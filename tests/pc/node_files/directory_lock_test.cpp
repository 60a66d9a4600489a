/*
 * Runs code that takes pc::DirectoryLock inside a TestPc and checks how the wait for ecla.lck
 * ends: with the lock, with a termination request, or with the program ended after 30 seconds.
 * hold_lock plays the other program from within this same process, and the waiting time is read
 * from the machine's own clock. A second group prepares the directory and the lock file in several
 * states and checks whether the lock is had, with what file mode, or which line is put on standard
 * error.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include "pc/dos/runtime.h"
#include "pc/node_files/directory_lock.h"
#include "test_pc.h"

using testing_pc::RunEnd;
using testing_pc::TestPc;
namespace fs = std::filesystem;

namespace {

// Another program's hold on the directory's lock: an open-file-description lock of its own.
int hold_lock(const fs::path& dir)
{
    const int fd = ::open((dir / "ecla.lck").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Zeroed, so that l_start and l_len cover the whole file and l_pid is 0, which the F_OFD_
    // commands demand.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // Such a lock belongs to the open file and not to the process, so it blocks DirectoryLock
    // although both run in one process. It lasts until the caller closes the returned descriptor.
    EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    return fd;
}

// exit_procedure is a plain function and captures nothing, so its mark is a global; the test sets
// it back to false before use.
bool g_exit_chain_ran = false;
void exit_procedure() { g_exit_chain_ran = true; }

std::uint32_t clock_ms(TestPc& pc) { return static_cast<std::uint32_t>(pc.machine.clock().elapsed_us() / 1000); }

} // namespace

TEST(DirectoryLock, ATerminationRequestEndsTheWaitThroughTheExitChain)
{
    TestPc pc;
    const int held = hold_lock(pc.dir);
    bool locked = false;
    g_exit_chain_ran = false;
    const RunEnd end = pc.run_code([&] {
        pc::set_exit_procedure(exit_procedure);
        pc.request_termination();
        // The request is already pending when the wait starts and the other lock stays held until
        // the run is over, so the constructor does not return here and locked stays false.
        const pc::DirectoryLock lock;
        locked = true;
    });
    ::close(held);
    EXPECT_EQ(end, RunEnd::halted(0));
    EXPECT_TRUE(g_exit_chain_ran);
    EXPECT_FALSE(locked);
    EXPECT_TRUE(pc.machine.dos().program().standard_error.empty());
}

TEST(DirectoryLock, ALockHeldFor30SecondsEndsTheProgramNamingTheDirectory)
{
    TestPc pc;
    const int held = hold_lock(pc.dir);
    const std::uint32_t started = clock_ms(pc);
    std::uint32_t last_try = 0;
    const RunEnd end = pc.run_code([&] {
        const pc::DirectoryLock lock;
        last_try = clock_ms(pc);
    });
    ::close(held);
    EXPECT_EQ(end, RunEnd::halted(5));
    EXPECT_EQ(last_try, 0u) << "the lock was had";
    const std::uint32_t waited = clock_ms(pc) - started;
    EXPECT_GE(waited, 30000u);
    // The upper bound leaves room for two retry intervals beyond the 30 seconds.
    EXPECT_LT(waited, 30000u + 2 * pc::DirectoryLock::retry_ms);
    ASSERT_EQ(pc.machine.dos().program().standard_error.size(), 1u);
    EXPECT_EQ(pc.machine.dos().program().standard_error[0],
              "ecla: lock " + pc.dir.string() + ": held by another program for 30 s (error 5)");
}

TEST(DirectoryLock, IsHadOnceTheOtherProgramLetsGo)
{
    TestPc pc;
    int held = hold_lock(pc.dir);
    int tries = 0;
    bool locked = false;
    const RunEnd end = pc.run_code([&] {
        // Another program lets go after a few tries, before the time is up.
        pc.machine.events().add_wait_hook([&] {
            // exchange leaves -1 behind, so neither a later call of the hook nor the close after
            // the run closes the descriptor a second time, when its number could belong to another
            // file.
            if (++tries == 5 && held >= 0) ::close(std::exchange(held, -1));
        });
        const pc::DirectoryLock lock;
        locked = true;
    });
    if (held >= 0) ::close(held);
    EXPECT_EQ(end, RunEnd::returned());
    EXPECT_TRUE(locked);
    EXPECT_GE(tries, 5);
}

TEST(DirectoryLock, ATryIsHadOrNotAtOnceWithoutWaiting)
{
    for (const bool other_holds : {true, false}) {
        TestPc pc;
        const int held = other_holds ? hold_lock(pc.dir) : -1;
        const std::uint32_t started = clock_ms(pc);
        bool had = !other_holds;
        const RunEnd end = pc.run_code([&] {
            // With not_at_all the constructor returns even when the lock is held elsewhere, so
            // held() has to be asked.
            const pc::DirectoryLock lock(pc::DirectoryLock::Wait::not_at_all);
            had = lock.held();
        });
        if (held >= 0) ::close(held);
        EXPECT_EQ(end, RunEnd::returned());
        EXPECT_EQ(had, !other_holds);
        EXPECT_EQ(clock_ms(pc) - started, 0u) << "the try waited";
        EXPECT_TRUE(pc.machine.dos().program().standard_error.empty());
    }
}

struct LockFileCase {
    const char* name;
    mode_t directory_mode;
    std::function<void(const fs::path&)> prepare; // the lock file as found
    int error;                                    // 0: the lock is had
    std::string said;                             // after "ecla: lock DIR: "; with no error, empty
    mode_t mode_after;                            // the lock file's mode once had
};
std::ostream& operator<<(std::ostream& os, const LockFileCase& c) { return os << c.name; }

class LockFile : public testing::TestWithParam<LockFileCase> {};

TEST_P(LockFile, IsOpenOnlyToTheUserAndTheDirectorysGroup)
{
    const LockFileCase& c = GetParam();
    TestPc pc;
    if (c.prepare) c.prepare(pc.dir);
    if (std::string(c.name).find("another_user") != std::string::npos && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    ASSERT_EQ(::chmod(pc.dir.c_str(), c.directory_mode), 0);
    const RunEnd end = pc.run_code([] { const pc::DirectoryLock lock; });
    ::chmod(pc.dir.c_str(), 0755);
    const auto& said = pc.machine.dos().program().standard_error;
    if (c.error == 0) {
        EXPECT_EQ(end, RunEnd::returned());
        EXPECT_TRUE(said.empty());
        struct stat st {};
        // lstat looks at the name itself, so a link in place of the lock file would fail the check
        // for a regular file.
        ASSERT_EQ(::lstat((pc.dir / "ecla.lck").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode_after);
    } else {
        EXPECT_EQ(end, RunEnd::halted(c.error));
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0], "ecla: lock " + pc.dir.string() + ": " + c.said + " (error 5)");
    }
}

void write_lock_file(const fs::path& dir, mode_t mode, uid_t owner)
{
    const fs::path path = dir / "ecla.lck";
    ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // chmod sets the mode exactly; a mode given to open loses the bits in the umask, 0666 becoming
    // 0644 under 022.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    if (owner != ::geteuid()) {
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    }
}

// An absent file is made 0600, or 0660 where the directory is group-writable or set-group-ID. A
// file of the user's own that is too open is narrowed, 0666 to 0600. One of user 4242 is refused,
// even at 0660 in a 0775 directory, as its group is 4242 too.
INSTANTIATE_TEST_SUITE_P(
    Modes, LockFile,
    testing::Values(LockFileCase{"made_for_the_user_alone", 0755, nullptr, 0, "", 0600},
                    LockFileCase{"made_for_the_group_of_a_group_writable_directory", 0775, nullptr, 0, "", 0660},
                    LockFileCase{"made_for_the_group_of_a_set_group_id_directory", 02755, nullptr, 0, "", 0660},
                    LockFileCase{"own_file_open_to_all_is_closed_again", 0755,
                                 [](const fs::path& d) { write_lock_file(d, 0666, ::geteuid()); }, 0, "", 0600},
                    LockFileCase{"another_users_file_open_to_all_is_refused", 0755,
                                 [](const fs::path& d) { write_lock_file(d, 0666, 4242); }, 5,
                                 "ecla.lck may be opened by others (user 4242, mode 0666)", 0},
                    LockFileCase{"another_users_file_outside_the_group_is_refused", 0775,
                                 [](const fs::path& d) { write_lock_file(d, 0660, 4242); }, 5,
                                 "ecla.lck may be opened by others (user 4242, mode 0660)", 0},
                    LockFileCase{"a_link_in_its_place_is_not_followed", 0755,
                                 [](const fs::path& d) {
                                     std::ofstream(d / "target");
                                     // The target exists, so the refusal comes from the link
                                     // itself and not from a missing file.
                                     fs::create_symlink("target", d / "ecla.lck");
                                 },
                                 5, "ecla.lck: Too many levels of symbolic links", 0},
                    LockFileCase{"a_directory_in_its_place", 0755,
                                 [](const fs::path& d) { fs::create_directory(d / "ecla.lck"); }, 5,
                                 "ecla.lck: Is a directory", 0}),
    [](const testing::TestParamInfo<LockFileCase>& i) { return std::string(i.param.name); });
