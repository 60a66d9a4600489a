#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "caller_line.h"
#include "pc/dos/interrupts.h"
#include "pc/dos/runtime.h"
#include "pc/hardware/port_board.h"
#include "pc/hardware/port_io.h"
#include "pc/hardware/serial_hardware.h"
#include "pc/machine/machine.h"
#include "test_pc.h"

namespace {

using pc::PortBoard;
using pc::PortDriver;

TEST(PortBoard, AFreePortGoesToItsFirstClaimantAndRefusesTheOther)
{
    PortBoard board;
    EXPECT_EQ(board.driver(1), PortDriver::none);
    EXPECT_TRUE(board.claim(1, PortDriver::uart));
    EXPECT_TRUE(board.claim(1, PortDriver::uart)) << "the holder claims again";
    EXPECT_FALSE(board.claim(1, PortDriver::fossil));
    EXPECT_EQ(board.driver(1), PortDriver::uart);
    EXPECT_TRUE(board.claim(0, PortDriver::fossil)) << "each port has a board entry of its own";
    EXPECT_FALSE(board.claim(0, PortDriver::uart));
    EXPECT_EQ(PortBoard::refusal(0, PortDriver::uart, PortDriver::fossil),
              "COM1 is driven by the FOSSIL driver (INT 14h): the program's own UART code cannot drive it too");
}

constexpr std::uint16_t com1 = 0x3F8;
constexpr std::uint16_t thr = 0, mcr = 4;

void uart_sends(char c) { pc::outp(com1 + thr, static_cast<std::uint8_t>(c)); }

void fossil_sends(char c)
{
    pc::Registers r;
    r.ax = pc::Registers::pair(0x01, static_cast<std::uint8_t>(c)); // transmit, waiting
    r.dx = 0;
    pc::intr(0x14, r);
}

struct TwoClaimants {
    std::string name;
    void (*first)(char);
    void (*second)(char);
    std::string error; // what the program is told when the second claims
};
std::ostream& operator<<(std::ostream& os, const TwoClaimants& c) { return os << c.name; }

class PortClaims : public ::testing::TestWithParam<TwoClaimants> {};

// A program that sends through one driver and then through the other on the same port ends with a
// run-time error at the second: the caller gets the first driver's byte alone, never the second's
// interleaved with it.
TEST_P(PortClaims, TheSecondDriverOfAPortEndsTheProgramWithARunTimeError)
{
    pc::MachineSettings settings;
    settings.fossil = true;
    testing_pc::TestPc pc(settings);
    auto line = std::make_shared<testing_pc::CallerLine>();
    ASSERT_TRUE(pc.machine.plug_line(0, line));
    bool second_returned = false;
    EXPECT_EQ(pc.run_code([&] {
        GetParam().first('U');
        GetParam().second('F');
        second_returned = true;
    }),
              testing_pc::RunEnd::halted(pc::RuntimeError::hardware_failure));
    EXPECT_FALSE(second_returned);
    pc.machine.hardware().finish_output();
    EXPECT_EQ(line->sent(), "U");
    const auto& said = pc.machine.dos().program().standard_error;
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "ecla: " + GetParam().error + " (error 162)");
}

INSTANTIATE_TEST_SUITE_P(
    Orders, PortClaims,
    ::testing::Values(
        TwoClaimants{"UartThenFossil", uart_sends, fossil_sends,
                     "COM1 is driven by the program's own UART code: the FOSSIL driver (INT 14h) cannot drive it too"},
        TwoClaimants{"FossilThenUart", fossil_sends, uart_sends,
                     "COM1 is driven by the FOSSIL driver (INT 14h): the program's own UART code cannot drive it too"}),
    [](const auto& info) { return info.param.name; });

// Ports are claimed one by one: the FOSSIL driver on COM1 leaves COM2's UART to the program.
TEST(PortBoard, EachPortOfAMachineHasItsOwnDriver)
{
    pc::MachineSettings settings;
    settings.fossil = true;
    testing_pc::TestPc pc(settings);
    auto line = std::make_shared<testing_pc::CallerLine>();
    ASSERT_TRUE(pc.machine.plug_line(0, line));
    EXPECT_EQ(pc.run_code([&] {
        fossil_sends('F');
        pc::outp(0x2F8 + mcr, 0x00);
    }),
              testing_pc::RunEnd::returned());
    EXPECT_EQ(pc.machine.hardware().port_board().driver(0), PortDriver::fossil);
    EXPECT_EQ(pc.machine.hardware().port_board().driver(1), PortDriver::uart);
    EXPECT_TRUE(pc.machine.dos().program().standard_error.empty());
}

// A line whose carrier is looked at while the serial side's lock is held would deadlock a line
// that needs anything of the UARTs: plugging a line in looks at its carrier with the lock let go.
class LockProbingLine : public testing_pc::CallerLine {
public:
    explicit LockProbingLine(pc::SerialHardware& serial) : m_serial(serial) {}
    ~LockProbingLine() override { join(); }
    bool carrier() override
    {
        // Another thread takes the serial side's lock: it has to wait only if this call runs under it.
        join();
        auto took = std::make_shared<std::promise<void>>();
        std::future<void> taken = took->get_future();
        m_other = std::thread([this, took] {
            (void)m_serial.bytes_received(1);
            took->set_value();
        });
        if (taken.wait_for(std::chrono::seconds(5)) != std::future_status::ready) called_under_lock = true;
        return CallerLine::carrier();
    }
    void join()
    {
        if (m_other.joinable()) m_other.join();
    }
    bool called_under_lock = false;

private:
    pc::SerialHardware& m_serial;
    std::thread m_other;
};

TEST(SerialHardwareLock, PluggingALineInLooksAtItsCarrierOutsideTheLock)
{
    testing_pc::TestPc pc;
    auto line = std::make_shared<LockProbingLine>(*pc.machine.hardware().serial_hardware());
    ASSERT_TRUE(pc.machine.plug_line(1, line));
    line->join();
    EXPECT_FALSE(line->called_under_lock);
}

} // namespace
