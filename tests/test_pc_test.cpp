#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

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
