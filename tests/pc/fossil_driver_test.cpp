/*
 * Drives the serial services of INT 14h against a simulated caller, both by raw register calls and
 * through the ecla::fossil_* layer above them. DriverPc builds a machine with either the FOSSIL
 * driver or the plain BIOS, sets its clock to manual and plugs a recording line into COM1. A test
 * types on the line or hangs it up, makes calls, and compares the returned registers with what the
 * line has received. Where a call has to wait, the idle action stands in for the outside world: it
 * types, hangs up or advances the clock.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "caller_line.h"
#include "pc/dos/idle.h"
#include "pc/dos/interrupts.h"
#include "pc/dos/runtime.h"
#include "pc/firmware/fossil_driver.h"
#include "pc/machine/machine.h"
#include "serial/fossil.h"
#include "test_pc.h"

namespace {

// A caller line that also records what the driver does to it.
class TestLine : public testing_pc::CallerLine {
public:
    std::size_t read(std::uint8_t* buffer, std::size_t max) override
    {
        // May give fewer bytes than `max`; `taken` adds up what really left the line, which the
        // flood test compares with the size of the driver's buffer.
        const std::size_t n = CallerLine::read(buffer, max);
        taken += n;
        return n;
    }
    void write(const std::uint8_t* data, std::size_t size) override
    {
        ++writes;
        CallerLine::write(data, size);
    }
    void set_dtr(bool on) override
    {
        dtr = on;
        ++dtr_changes;
    }
    void flush() override { ++flushes; }

    std::size_t taken = 0;
    int writes = 0;
    int flushes = 0;
    // Empty until DTR is first set, so a test can tell a line never touched from one lowered.
    std::optional<bool> dtr;
    int dtr_changes = 0;
};

// A headless machine with the driver installed and a caller on COM1; COM2 has nothing plugged in.
struct DriverPc {
    explicit DriverPc(bool fossil) : test_pc(settings(fossil)), machine(test_pc.machine), scope(machine)
    {
        machine.clock().use_manual(0);
        machine.plug_line(0, line);
    }
    // The port number is global and outlives the machine, so it goes back to COM1 for the next
    // test.
    ~DriverPc() { ecla::fossil_port = 0; }

    static pc::MachineSettings settings(bool fossil)
    {
        pc::MachineSettings s;
        s.fossil = fossil;
        return s;
    }

    // Each call starts from fresh registers: AH is the function, AL its data and DX the port,
    // counted from 0 for COM1. Calls that pass a buffer need ES:DI and fill the registers
    // themselves.
    pc::Registers call(std::uint8_t ah, std::uint8_t al = 0, std::uint16_t dx = 0)
    {
        pc::Registers r;
        r.ax = pc::Registers::pair(ah, al);
        r.dx = dx;
        pc::intr(0x14, r);
        return r;
    }
    void set_idle_action(std::function<void()> action) { test_pc.set_idle_action(std::move(action)); }

    // The order of these members matters: `machine` refers into `test_pc` and `scope` takes
    // `machine`, so both must come after it. They are destroyed in reverse, the scope before the
    // machine it was given.
    std::shared_ptr<TestLine> line = std::make_shared<TestLine>();
    testing_pc::TestPc test_pc;
    pc::Machine& machine;
    pc::MachineScope scope;
};

// The first four are bits of the line status in AH, dcd is one of the modem status in AL. timeout
// and dcd have the same value and differ only in the register they are tested in.
constexpr std::uint8_t data_ready = 0x01;
constexpr std::uint8_t thre = 0x20;
constexpr std::uint8_t tsre = 0x40;
constexpr std::uint8_t timeout = 0x80;
constexpr std::uint8_t dcd = 0x80;

class FossilDriverTest : public ::testing::Test {
protected:
    DriverPc pc{true};
    TestLine& line = *pc.line;
};

TEST_F(FossilDriverTest, InitialiseAnswersTheSignatureAndRaisesDtrWhichDeinitialiseLeaves)
{
    pc::Registers r;
    r.ax = 0x0400;
    r.bx = 0;
    pc::intr(0x14, r);
    EXPECT_EQ(r.ax, 0x1954);
    EXPECT_GE(r.bl(), 0x1B) << "highest function";
    EXPECT_EQ(line.dtr, true);

    pc.call(0x05);
    EXPECT_EQ(line.dtr_changes, 1) << "the BBS keeps the call";
    pc.call(0x06, 0);
    EXPECT_EQ(line.dtr, false);
    pc.call(0x06, 1);
    EXPECT_EQ(line.dtr, true);
}

TEST_F(FossilDriverTest, LayerMovesBytesBothWaysAndSeesTheCarrier)
{
    ASSERT_TRUE(ecla::fossil_init());
    EXPECT_TRUE(ecla::fossil_carrier());
    EXPECT_FALSE(ecla::fossil_input_waiting());
    EXPECT_FALSE(ecla::fossil_receive().received);

    // The explicit length keeps the zero byte, which would otherwise end the string. 0x00 and 0xFF
    // must pass as data and not be taken for the absence of a byte.
    line.type(std::string("h\0\xFF", 3));
    EXPECT_TRUE(ecla::fossil_input_waiting());
    std::string got;
    while (true) {
        const ecla::FossilByte b = ecla::fossil_receive();
        if (!b.received) break;
        got.push_back(static_cast<char>(b.byte));
    }
    EXPECT_EQ(testing_pc::printable(got), "h\\x00\\xFF");

    for (char c : std::string("ok\xFF\0", 4)) ecla::fossil_send(static_cast<std::uint8_t>(c));
    ecla::fossil_flush_output();
    EXPECT_EQ(testing_pc::printable(line.take_sent()), "ok\\xFF\\x00");
    EXPECT_GE(line.flushes, 1);

    line.hang_up();
    EXPECT_FALSE(ecla::fossil_carrier());
}

TEST_F(FossilDriverTest, StatusReportsReadyRoomEmptyAndCarrier)
{
    pc::Registers r = pc.call(0x03);
    EXPECT_EQ(r.ah() & (data_ready | thre | tsre), thre | tsre);
    EXPECT_EQ(r.al() & (dcd | 0x08), dcd | 0x08);

    line.type("A");
    r = pc.call(0x03);
    EXPECT_EQ(r.ah() & data_ready, data_ready);

    line.hang_up();
    r = pc.call(0x03);
    EXPECT_EQ(r.al() & dcd, 0);
    EXPECT_EQ(r.al() & 0x08, 0x08) << "always set by a FOSSIL";
}

// A carrier test on every pass of a key wait must not turn each echoed byte into a write of its own.
TEST_F(FossilDriverTest, HeldBackOutputGoesOutWhenTheProgramWaitsNotWhenItPolls)
{
    pc.call(0x01, 'x');
    pc.call(0x03);
    EXPECT_EQ(line.take_sent(), "") << "a status poll";
    EXPECT_EQ(pc.call(0x03).ah() & 0x40, 0) << "what is held back is not sent yet";

    int idles = 0;
    pc.set_idle_action([&] { ++idles; });
    pc.call(0x01, 'y');
    pc::release_time_slice();
    EXPECT_EQ(line.take_sent(), "xy") << "an idle pass, in one write";
    EXPECT_EQ(idles, 1);

    pc.call(0x01, 'z');
    pc::delay(500);
    EXPECT_EQ(line.take_sent(), "z") << "a delay";

    pc.call(0x01, 'w');
    pc.call(0x05);
    EXPECT_EQ(line.take_sent(), "w") << "deinitialise";
}

// On a paced line the held-back output leaves at the line's rate (here 2400 bit/s, a byte every
// 4166 us), a wait sleeps no longer than until the next byte is due, and flushing waits for the rest.
TEST_F(FossilDriverTest, PacedLineTakesTheOutputAtItsRate)
{
    ASSERT_TRUE(pc.machine.plug_line(0, pc.line, true));
    pc.call(0x04);
    pc.call(0x00, 0xA3); // 2400 bit/s, 8N1
    std::string text;
    for (int i = 0; i < 100; ++i) text += static_cast<char>('A' + i % 26);
    for (const char c : text) EXPECT_EQ(pc.call(0x0B, static_cast<std::uint8_t>(c)).ax, 1);
    pc.machine.events().sync_display();
    EXPECT_EQ(line.sent(), text.substr(0, 1)) << "the first byte leaves at once";
    const int due = pc.machine.fossil_driver()->ms_to_next_output();
    // The next byte is due after 10 bits at 2400 bit/s, about 4.17 ms, so a wait in whole
    // milliseconds is at most 5.
    EXPECT_GE(due, 1);
    EXPECT_LE(due, 5);

    pc.machine.clock().advance(100);
    pc.machine.events().sync_display();
    // 100 ms hold 24 whole byte times of 4.17 ms; with the byte that left at time 0 that makes 25.
    EXPECT_EQ(line.sent(), text.substr(0, 25)) << "24 byte times later";
    EXPECT_EQ(pc.call(0x03).ah() & tsre, 0) << "not all sent yet";

    int waits = 0;
    // The clock is manual, so this action has to move it; otherwise no further byte would fall due
    // and the flush below would not end.
    pc.set_idle_action([&] {
        ++waits;
        pc.machine.clock().advance(10);
    });
    pc.call(0x08); // flush output: returns once the line has taken everything
    EXPECT_EQ(line.sent(), text);
    EXPECT_GE(waits, 30) << "75 bytes take 313 ms of the line";
    EXPECT_NE(pc.call(0x03).ah() & tsre, 0);
    // -1 means that no output is waiting for its time.
    EXPECT_EQ(pc.machine.fossil_driver()->ms_to_next_output(), -1);
}

TEST_F(FossilDriverTest, LongOutputArrivesIntactInOrderAndInChunks)
{
    // Fills the transmit buffer three times and leaves 17 bytes over, which accounts for the limit
    // of four writes below.
    const std::size_t size = 3 * pc::FossilDriver::transmit_buffer_size + 17;
    std::string expected;
    // The added i / 256 shifts the pattern by one in each block of 256 bytes: byte 0 is 0 and byte
    // 256 is 1. A lost or swapped block therefore shows, which a plain repeating pattern would
    // hide.
    for (std::size_t i = 0; i < size; ++i) expected.push_back(static_cast<char>(i * 7 + i / 256));
    for (char c : expected) pc.call(0x01, static_cast<std::uint8_t>(c));
    pc.call(0x08);
    EXPECT_TRUE(line.sent() == expected) << "sent " << line.sent().size() << " of " << size;
    EXPECT_LE(line.writes, 4) << "written in chunks, not byte by byte";
}

TEST_F(FossilDriverTest, PeekLeavesTheByteAndReceiveTakesItInOrder)
{
    EXPECT_EQ(pc.call(0x0C).ax, 0xFFFF);
    line.type("AB");
    EXPECT_EQ(pc.call(0x0C).ax, 'A');
    EXPECT_EQ(pc.call(0x0C).ax, 'A');
    EXPECT_EQ(pc.call(0x02).ax, 'A');
    EXPECT_EQ(pc.call(0x02).ax, 'B');
    EXPECT_EQ(pc.call(0x03).ah() & data_ready, 0);
}

TEST_F(FossilDriverTest, ReceiveWaitsForTheCallersByteAndGivesUpWhenTheCarrierGoes)
{
    // The byte is typed only once the call has gone idle, so getting it proves that function 0x02
    // waits.
    pc.set_idle_action([&] { line.type("z"); });
    EXPECT_EQ(pc.call(0x02).ax, 'z');

    // No byte ever comes now; the lost carrier is what ends the wait, reported by the timeout bit.
    pc.set_idle_action([&] { line.hang_up(); });
    EXPECT_EQ(pc.call(0x02).ah() & timeout, timeout);
}

TEST_F(FossilDriverTest, PortWithNothingPluggedInHasNoCarrierAndDropsOutput)
{
    // DX counts ports from 0, so 1 is COM2.
    constexpr std::uint16_t com2 = 1;
    EXPECT_EQ(pc.call(0x04, 0, com2).ax, 0x1954);
    const pc::Registers r = pc.call(0x03, 0, com2);
    EXPECT_EQ(r.al() & dcd, 0);
    EXPECT_EQ(r.ah() & data_ready, 0);
    pc.call(0x01, 'x', com2);
    pc.call(0x08, 0, com2);
    EXPECT_EQ(pc.call(0x02, 0, com2).ah() & timeout, timeout);
    EXPECT_EQ(line.sent(), "") << "COM1's line is not COM2's";

    EXPECT_NE(pc.call(0x04, 0, 4).ax, 0x1954) << "there is no COM5";
}

TEST_F(FossilDriverTest, FloodStaysWithTheLineBeyondTheReceiveBuffer)
{
    std::string flood;
    for (std::size_t i = 0; i < 16 * pc::FossilDriver::receive_buffer_size; ++i)
        flood.push_back(static_cast<char>('a' + i % 26));
    line.type(flood);
    pc.set_idle_action([] {});
    for (int i = 0; i < 100; ++i) {
        pc.call(0x03);
        pc.call(0x0C);
        pc::release_time_slice();
    }
    // However often the driver is polled, it takes no more than one buffer from the line; the
    // other fifteen stay there until the loop below makes room by receiving.
    EXPECT_LE(line.taken, pc::FossilDriver::receive_buffer_size);

    std::string got;
    while (pc.call(0x03).ah() & data_ready) got.push_back(static_cast<char>(pc.call(0x02).al()));
    EXPECT_TRUE(got == flood) << "received " << got.size() << " of " << flood.size();
}

TEST_F(FossilDriverTest, PurgeDropsHeldBackOutputAndWaitingInput)
{
    pc.call(0x01, 'a');
    pc.call(0x09);
    // A flush would still send the 'a' if the purge had only postponed it.
    pc.call(0x08);
    EXPECT_EQ(line.sent(), "");

    line.type("abc");
    // This poll moves "abc" into the driver's buffer, while "def" is still with the line when the
    // purge comes. Both must go, so that 'g' is the next byte received.
    pc.call(0x03);
    line.type("def");
    pc.call(0x0A);
    EXPECT_EQ(pc.call(0x03).ah() & data_ready, 0);
    line.type("g");
    EXPECT_EQ(pc.call(0x02).al(), 'g');
}

TEST_F(FossilDriverTest, BlockCallsAndDriverInformation)
{
    const pc::FarPtr buffer{0x0500, 0x0010};
    std::memcpy(pc.machine.hardware().memory().at(buffer, 5), "hello", 5);
    pc::Registers w;
    w.ax = 0x1900;
    w.cx = 5;
    w.es = buffer.segment;
    w.di = buffer.offset;
    pc::intr(0x14, w);
    EXPECT_EQ(w.ax, 5);
    pc.call(0x08);
    EXPECT_EQ(line.sent(), "hello");

    line.type("xyz");
    // Copying `w` keeps the port and the ES:DI buffer. Up to 10 bytes are asked for, and the call
    // returns with the 3 that are there.
    pc::Registers rd = w;
    rd.ax = 0x1800;
    rd.cx = 10;
    pc::intr(0x14, rd);
    EXPECT_EQ(rd.ax, 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pc.machine.hardware().memory().at(buffer, 3)), 3), "xyz");

    line.type("q");
    // Brings the 'q' into the driver's buffer, so the free space reported at offset 10 is one less
    // than the size at offset 8.
    pc.call(0x03);
    pc::Registers info = w;
    info.ax = 0x1B00;
    info.cx = 64;
    pc::intr(0x14, info);
    ASSERT_EQ(info.ax, 19);
    const std::uint8_t* p = pc.machine.hardware().memory().at(buffer, 19);
    auto word = [p](int at) { return p[at] | p[at + 1] << 8; };
    EXPECT_EQ(word(0), 19);
    EXPECT_EQ(p[2], 5) << "FOSSIL revision";
    EXPECT_EQ(word(8), static_cast<int>(pc::FossilDriver::receive_buffer_size));
    EXPECT_EQ(word(10), static_cast<int>(pc::FossilDriver::receive_buffer_size) - 1);
    EXPECT_EQ(word(12), static_cast<int>(pc::FossilDriver::transmit_buffer_size));
    // The far pointer is stored offset first, at 4, then segment, at 6, while FarPtr takes the
    // segment first.
    const pc::FarPtr ident{static_cast<std::uint16_t>(word(6)), static_cast<std::uint16_t>(word(4))};
    EXPECT_STREQ(reinterpret_cast<const char*>(pc.machine.hardware().memory().at(ident, 12)), "ecla FOSSIL");
}

TEST_F(FossilDriverTest, CallersBytesWakeTheIdleWaitOnceThePortIsInUse)
{
    auto other = std::make_shared<TestLine>();
    pc.machine.plug_line(2, other);
    int idles = 0;
    pc.set_idle_action([&] { ++idles; });
    pc.call(0x04);

    EXPECT_FALSE(pc.machine.events().input_waiting());
    other->type("x");
    EXPECT_FALSE(pc.machine.events().input_waiting()) << "COM3 is not read through INT 14h";
    line.type("k");
    EXPECT_TRUE(pc.machine.events().input_waiting());
    pc::release_time_slice();
    EXPECT_EQ(idles, 0) << "returns at once while a byte waits";

    // The poll moves the 'k' from the line into the driver, where it must still count as waiting
    // input.
    pc.call(0x03);
    EXPECT_TRUE(pc.machine.events().input_waiting()) << "buffered in the driver";
    pc.call(0x02);
    EXPECT_FALSE(pc.machine.events().input_waiting());
    pc::release_time_slice();
    EXPECT_EQ(idles, 1);
}

// The top three bits of `al` choose the speed and the low five the format, 8N1 throughout. 0xA3 is
// 101 00011, code 5, which gives 2400. Codes 0 and 1 depend on `fossil`: 0x03 is 19200 with the
// driver and 110 with the BIOS.
struct SpeedCase {
    const char* name;
    bool fossil;
    std::uint8_t al;
    std::uint32_t bps;
};

std::ostream& operator<<(std::ostream& os, const SpeedCase& c) { return os << c.name; }

class DriverSpeed : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(DriverSpeed, SetSpeedGivesTheLineTheRateOfTheCode)
{
    DriverPc pc(GetParam().fossil);
    const pc::Registers r = pc.call(0x00, GetParam().al);
    // The conversion to int prints the code as a number; a std::uint8_t would come out as a
    // character.
    EXPECT_EQ(pc.line->speed(), GetParam().bps) << "AL " << int{GetParam().al};
    EXPECT_EQ(r.ah() & thre, thre) << "the status comes back";
}

INSTANTIATE_TEST_SUITE_P(
    Codes, DriverSpeed,
    ::testing::Values(SpeedCase{"fossil_300", true, 0x43, 300}, SpeedCase{"fossil_600", true, 0x63, 600},
                      SpeedCase{"fossil_1200", true, 0x83, 1200}, SpeedCase{"fossil_2400", true, 0xA3, 2400},
                      SpeedCase{"fossil_4800", true, 0xC3, 4800}, SpeedCase{"fossil_9600", true, 0xE3, 9600},
                      SpeedCase{"fossil_19200", true, 0x03, 19200}, SpeedCase{"fossil_38400", true, 0x23, 38400},
                      // The plain BIOS has 110 and 150 where the FOSSIL puts 19200 and 38400.
                      SpeedCase{"bios_110", false, 0x03, 110}, SpeedCase{"bios_150", false, 0x23, 150},
                      SpeedCase{"bios_300", false, 0x43, 300}, SpeedCase{"bios_9600", false, 0xE3, 9600}),
    [](const auto& info) { return std::string(info.param.name); });

class BiosSerialTest : public ::testing::Test {
protected:
    DriverPc pc{false};
    TestLine& line = *pc.line;
};

TEST_F(BiosSerialTest, InitialiseFindsNoFossil)
{
    pc::Registers r;
    r.ax = 0x0400;
    r.bx = 0;
    pc::intr(0x14, r);
    // The function number comes back in AX instead of the signature 0x1954, which is how a program
    // can tell that no FOSSIL answers.
    EXPECT_EQ(r.ax, 0x0400);
    EXPECT_FALSE(ecla::fossil_init());
    EXPECT_FALSE(line.dtr.has_value());
}

TEST_F(BiosSerialTest, LayerStillMovesBytesAndSeesTheCarrier)
{
    EXPECT_TRUE(ecla::fossil_carrier());
    line.type("hi");
    EXPECT_TRUE(ecla::fossil_input_waiting());
    EXPECT_EQ(ecla::fossil_receive().byte, 'h');
    EXPECT_EQ(ecla::fossil_receive().byte, 'i');
    EXPECT_FALSE(ecla::fossil_receive().received);

    ecla::fossil_send('o');
    ecla::fossil_send('k');
    ecla::fossil_flush_output();
    EXPECT_EQ(line.take_sent(), "ok");

    line.hang_up();
    EXPECT_FALSE(ecla::fossil_carrier());
}

TEST_F(BiosSerialTest, ReceiveGivesUpAfterAWhileWithNothingComing)
{
    int idles = 0;
    pc.set_idle_action([&] { ++idles; });
    // The caller is still connected here. The FOSSIL's wait is ended by a byte or a lost carrier,
    // but the BIOS must give up by itself; the idle count shows that it did wait first.
    EXPECT_EQ(pc.call(0x02).ah() & timeout, timeout);
    EXPECT_GT(idles, 0);
}

} // namespace
