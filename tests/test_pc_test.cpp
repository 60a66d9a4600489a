#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "pc/dos/crt.h"
#include "pc/dos/runtime.h"
#include "test_pc.h"

using testing_pc::RunEnd;
using testing_pc::TestPc;

namespace {

// What a run of the test PC gives back tells its three ends apart.
TEST(TestPcRun, NamesHowTheProgramEnded)
{
    TestPc pc;
    EXPECT_EQ(pc.run_code([] {}), RunEnd::returned(0));
    EXPECT_EQ(pc.run_code([] { pc::halt(3); }), RunEnd::halted(3));
    pc.keys("x");
    EXPECT_EQ(pc.run_code([] {
        pc::crt_read_key();
        pc::crt_read_key(); // nothing more in the script
    }),
              RunEnd::script_ran_out());
}

// A test PC that cannot make its scratch directory stops the test instead of working (and later
// removing everything it may) in the temporary directory itself: /proc is a directory no one can
// make one in.
TEST(TestPcScratch, NoScratchDirectoryIsNoTestPc)
{
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", "/proc", 1);
    try {
        TestPc pc;
        ADD_FAILURE() << "a test PC was made in " << pc.dir;
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("/proc/ecla-test-"), std::string::npos) << e.what();
    }
    if (old) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

// A scenario whose program stops short (its script used up at a wait) fails where it says what it
// expected, instead of passing with its later checks never run.
TEST(TestPcRun, AScenarioThatStopsShortFails)
{
    EXPECT_NONFATAL_FAILURE(
        {
            TestPc pc;
            EXPECT_EQ(pc.run_code([] {
                pc::crt_read_key();
                ADD_FAILURE() << "never reached";
            }),
                      RunEnd::returned());
        },
        "script ran out");
}

} // namespace
