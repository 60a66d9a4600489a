#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "caller_line.h"
#include "pc/dos/crt.h"
#include "pc/dos/idle.h"
#include "pc/dos/interrupts.h"
#include "pc/dos/runtime.h"
#include "pc/dos/text_file.h"
#include "test_pc.h"

namespace {

// A caller who never stops typing: there is always more to read.
class EndlessCaller : public testing_pc::CallerLine {
public:
    std::size_t read(std::uint8_t* buffer, std::size_t max) override
    {
        for (std::size_t i = 0; i < max; ++i) buffer[i] = 'a';
        return max;
    }
    bool input_waiting() override { return true; }
};

enum class Caller { none, silent, endless };

struct WaitCase {
    const char* name;
    Caller caller;
    // Sets up files in the scratch directory; may leave a descriptor for the test to close.
    std::function<int(testing_pc::TestPc&)> prepare;
    std::function<void()> wait; // one pass of the wait; the test repeats it a bounded number of times
};

std::ostream& operator<<(std::ostream& os, const WaitCase& c) { return os << c.name; }

void fossil_receive()
{
    pc::Registers r;
    r.ax = 0x0200;
    r.dx = 0;
    pc::intr(0x14, r);
}

void read_a_line(const char* name)
{
    pc::TextFile f;
    f.assign(name);
    f.reset();
    pc::ByteString<255> line;
    f.read_line(line);
    f.close();
}

bool g_exit_chain_ran = false;
bool g_went_past = false;

// The exit chain still polls the keyboard: a termination request ends the program once.
void exit_procedure()
{
    (void)pc::crt_key_pressed();
    g_exit_chain_ran = true;
}

const WaitCase wait_cases[] = {
    {"IdlePass", Caller::none, nullptr, [] { pc::release_time_slice(); }},
    {"LocalKeyWait", Caller::none, nullptr, [] { (void)pc::crt_read_key(); }},
    {"FossilReceiveWait", Caller::silent, nullptr, fossil_receive},
    // Each key is there at once, so the program never gives up its slice; its keyboard polls still look.
    {"CallerWhoNeverStopsTyping", Caller::endless, nullptr,
     [] {
         fossil_receive();
         (void)pc::crt_key_pressed();
     }},
    {"TransmitterWait", Caller::none, nullptr, [] { pc::wait_for_interrupt(); }},
    {"FileWithoutLineEnds", Caller::none,
     [](testing_pc::TestPc& pc) {
         pc.write_file("ECLA.CFG", std::string(64 * 1024, 'x'));
         return -1;
     },
     [] { read_a_line("ecla.cfg"); }},
    {"FifoWhoseWriterNeverWrites", Caller::none,
     [](testing_pc::TestPc& pc) {
         const std::string path = (pc.dir / "ECLA.REG").string();
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return ::open(path.c_str(), O_RDWR | O_NONBLOCK); // a writer that stays and writes nothing
     },
     [] { read_a_line("ecla.reg"); }},
};

class TerminationAtWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(TerminationAtWait, EndsTheProgramThroughItsExitChain)
{
    const WaitCase& c = GetParam();
    testing_pc::TestPc pc;
    auto caller =
        c.caller == Caller::endless ? std::make_shared<EndlessCaller>() : std::make_shared<testing_pc::CallerLine>();
    if (c.caller != Caller::none) pc.machine.plug_line(0, caller);
    const int held = c.prepare ? c.prepare(pc) : -1;
    g_exit_chain_ran = g_went_past = false;
    const testing_pc::RunEnd code = pc.run_code([&] {
        pc::set_exit_procedure(exit_procedure);
        pc.request_termination();
        for (int pass = 0; pass < 10000; ++pass) c.wait();
        g_went_past = true;
    });
    if (held >= 0) ::close(held);
    EXPECT_EQ(code, testing_pc::RunEnd::halted(0));
    EXPECT_TRUE(g_exit_chain_ran);
    EXPECT_FALSE(g_went_past) << "the wait ignored the request";
}

INSTANTIATE_TEST_SUITE_P(Waits, TerminationAtWait, ::testing::ValuesIn(wait_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO in place of a file has no writer: it reads as an empty file, and opening it never waits.
TEST(FileOpen, AFifoWithoutWriterReadsAsEmpty)
{
    testing_pc::TestPc pc;
    ASSERT_EQ(::mkfifo((pc.dir / "BLTG.BBS").c_str(), 0600), 0);
    bool at_end = false;
    EXPECT_EQ(pc.run_code([&] {
        pc::TextFile f;
        f.assign("bltg.bbs");
        f.reset();
        at_end = f.eof();
        f.close();
    }),
              testing_pc::RunEnd::returned());
    EXPECT_TRUE(at_end);
}

} // namespace
