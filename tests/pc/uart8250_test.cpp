/*
 * Checks an emulated 8250 serial port register by register: interrupt priority and
 * acknowledgement, line and modem status, loopback, the divisor latch and the time a byte takes.
 * Transmitted bytes go from the holding register into the shift register, and a test ends each one
 * by calling shift_out; incoming bytes and modem lines are fed in with receive and
 * set_modem_inputs. Many register reads change state, so the order and number of reads in a test
 * are part of what it checks.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "pc/hardware/uart8250.h"

namespace {

using pc::Uart8250;
namespace UartReg = pc::UartReg;
namespace Ier = pc::Ier;
namespace Lsr = pc::Lsr;
namespace Mcr = pc::Mcr;
namespace Msr = pc::Msr;

// A UART whose interrupt output reaches the PIC (OUT2 on), recording what its hooks report.
struct WiredUart {
    Uart8250 uart;
    std::vector<bool> irq_changes;
    int loads = 0;
    std::vector<std::uint32_t> speeds;
    std::vector<std::pair<bool, bool>> modem_controls;

    // The hooks are in place before OUT2 is written, and from then on interrupt changes are
    // recorded. They capture this, so a WiredUart has to stay where it was built.
    WiredUart()
    {
        Uart8250::Hooks hooks;
        hooks.irq = [this](bool level) { irq_changes.push_back(level); };
        hooks.transmit_loaded = [this] { ++loads; };
        hooks.speed = [this](std::uint32_t bps) { speeds.push_back(bps); };
        hooks.modem_control = [this](bool dtr, bool rts) { modem_controls.push_back({dtr, rts}); };
        uart.set_hooks(std::move(hooks));
        uart.write(UartReg::modem_control, Mcr::out2);
    }
    // This is a real register read with its side effect: when it reports THRE it also acknowledges
    // it, so two calls in a row may differ.
    std::uint8_t iir() { return uart.read(UartReg::interrupt_id); }
};

// Sources of an interrupt a test can make pending.
namespace Source {
// These are the test's own bits, in order of priority with line status highest; they are not IER
// bits, where received data is bit 0. All four together make 15.
constexpr unsigned line_status = 1, received_data = 2, thre = 4, modem_status = 8;
}

struct IirCase {
    std::string name;
    unsigned sources;
    std::uint8_t ier;
    std::uint8_t expected_iir;
};
std::ostream& operator<<(std::ostream& os, const IirCase& c) { return os << c.name; }

class UartIirPriority : public ::testing::TestWithParam<IirCase> {};

TEST_P(UartIirPriority, ReportsTheHighestEnabledSource)
{
    const IirCase& c = GetParam();
    WiredUart w;
    if (c.sources & Source::modem_status) w.uart.set_modem_inputs({.dcd = true});
    // One byte goes on into the shift register and leaves THR empty (THRE); a second one keeps it full.
    w.uart.write(UartReg::data, 'x');
    if (!(c.sources & Source::thre)) w.uart.write(UartReg::data, 'y');
    if (c.sources & Source::received_data) w.uart.receive('a');
    if (c.sources & Source::line_status) {
        w.uart.receive('a');
        w.uart.receive('b'); // overrun
    }
    // IER is written last, so every source is already pending when it is enabled. For THRE it is
    // the enabling itself that raises the interrupt, provided the holding register is empty.
    w.uart.write(UartReg::interrupt_enable, c.ier);
    EXPECT_EQ(w.iir(), c.expected_iir);
    // The IIR read above has already acknowledged a reported THRE. The output is still high in the
    // 0x02 cases because modem status is enabled and pending there too; a case with THRE as its
    // only source would read 0x02 and then find the output low.
    EXPECT_EQ(w.uart.irq_output(), c.expected_iir != pc::Iir::none);
}

// Bit 0 of IIR is clear while an interrupt is pending, so 0x00 is a real one, modem status, and
// 0x01 means none. From the highest priority down the values are 0x06, 0x04, 0x02 and 0x00.
INSTANTIATE_TEST_SUITE_P(
    Cases, UartIirPriority,
    ::testing::Values(IirCase{"AllSourcesLineStatusFirst", 15, Ier::all, 0x06},
                      IirCase{"ReceivedDataBeforeThre", Source::received_data | Source::thre | Source::modem_status,
                              Ier::all, 0x04},
                      IirCase{"ThreBeforeModemStatus", Source::thre | Source::modem_status, Ier::all, 0x02},
                      IirCase{"ModemStatusAlone", Source::modem_status, Ier::all, 0x00},
                      IirCase{"NothingPending", 0, Ier::all, 0x01},
                      IirCase{"LineStatusMaskedGivesReceivedData", 15, Ier::received_data | Ier::thre, 0x04},
                      IirCase{"OnlyThreAndModemEnabled", 15, Ier::thre | Ier::modem_status, 0x02},
                      IirCase{"OnlyModemEnabled", 15, Ier::modem_status, 0x00}, IirCase{"AllMasked", 15, 0, 0x01},
                      IirCase{"EnabledSourceNotPending", Source::modem_status, Ier::received_data, 0x01}),
    [](const auto& info) { return info.param.name; });

// The 8250's THRE interrupt, as interrupt-driven transmitters depend on it.
TEST(UartThre, RaisedByEnablingOnAnEmptyHolderAndClearedByIirOrThr)
{
    WiredUart w;
    EXPECT_EQ(w.iir(), 0x01);
    w.uart.write(UartReg::interrupt_enable, Ier::thre);
    EXPECT_EQ(w.iir(), 0x02) << "enabling THRE while the holding register is empty raises it at once";
    EXPECT_EQ(w.iir(), 0x01) << "reading IIR while it reports THRE acknowledges it";

    w.uart.write(UartReg::interrupt_enable, Ier::thre);
    EXPECT_EQ(w.iir(), 0x01) << "rewriting IER with THRE already on raises nothing";
    w.uart.write(UartReg::interrupt_enable, 0);
    w.uart.write(UartReg::interrupt_enable, Ier::thre);
    EXPECT_EQ(w.iir(), 0x02) << "off then on again raises it: the re-arm drivers use";

    w.uart.write(UartReg::interrupt_enable, 0);
    w.uart.write(UartReg::interrupt_enable, Ier::thre);
    w.uart.write(UartReg::data, 'a');
    EXPECT_EQ(w.loads, 1);
    EXPECT_EQ(w.iir(), 0x02) << "the idle transmitter takes the byte at once, emptying the holding register";
    w.uart.write(UartReg::data, 'b');
    EXPECT_EQ(w.iir(), 0x01) << "writing THR clears THRE while the shift register is busy";
    EXPECT_EQ(w.uart.read(UartReg::line_status) & (Lsr::thre | Lsr::temt), 0);

    // shift_out finishes the byte in the shift register and returns it, and a waiting byte moves
    // down at the same moment. So 'a' comes out, 'b' is loaded, THRE is set again, and TEMT stays
    // clear until 'b' has gone out as well.
    EXPECT_EQ(w.uart.shift_out(), std::optional<std::uint8_t>('a'));
    EXPECT_EQ(w.loads, 2);
    EXPECT_EQ(w.iir(), 0x02) << "THRE again when the holding register moves on";
    EXPECT_EQ(w.uart.read(UartReg::line_status) & (Lsr::thre | Lsr::temt), Lsr::thre);
    EXPECT_EQ(w.uart.shift_out(), std::optional<std::uint8_t>('b'));
    EXPECT_EQ(w.uart.read(UartReg::line_status) & (Lsr::thre | Lsr::temt), Lsr::thre | Lsr::temt);
    EXPECT_EQ(w.uart.shift_out(), std::nullopt);
}

TEST(UartThre, AcknowledgedOnlyWhenIirReportsIt)
{
    WiredUart w;
    w.uart.receive('r');
    // Both sources are pending from here on. The two reads that report 0x04 must leave THRE alone,
    // or a transmitter would lose its interrupt whenever a received byte came first.
    w.uart.write(UartReg::interrupt_enable, Ier::received_data | Ier::thre);
    EXPECT_EQ(w.iir(), 0x04);
    EXPECT_EQ(w.iir(), 0x04) << "reading IIR does not clear received data";
    EXPECT_EQ(w.uart.read(UartReg::data), 'r');
    EXPECT_EQ(w.iir(), 0x02) << "THRE stayed pending under the higher source";
    EXPECT_EQ(w.iir(), 0x01);
}

TEST(UartThre, EnablingWhileTheHolderIsFullWaitsForItToEmpty)
{
    WiredUart w;
    w.uart.write(UartReg::data, 'a');
    w.uart.write(UartReg::data, 'b');
    (void)w.iir();
    // 'a' is in the shift register and 'b' fills the holding register, so enabling raises nothing
    // yet; the interrupt comes when shift_out lets 'b' move down.
    w.uart.write(UartReg::interrupt_enable, Ier::thre);
    EXPECT_EQ(w.iir(), 0x01);
    (void)w.uart.shift_out();
    EXPECT_EQ(w.iir(), 0x02);
}

TEST(UartInterruptOutput, GatedByOut2AndReportedOnlyOnChange)
{
    WiredUart w;
    w.uart.write(UartReg::interrupt_enable, Ier::received_data);
    w.uart.receive('a');
    w.uart.receive('b');
    EXPECT_EQ(w.irq_changes, (std::vector<bool>{true}));
    w.uart.write(UartReg::modem_control, Mcr::dtr);
    EXPECT_FALSE(w.uart.irq_output());
    EXPECT_EQ(w.iir(), 0x04) << "IIR still shows the source without OUT2";
    w.uart.write(UartReg::modem_control, Mcr::out2);
    EXPECT_TRUE(w.uart.irq_output());
    (void)w.uart.read(UartReg::data);
    // The first byte raises the output and the second adds no entry because it is already high.
    // Dropping OUT2 gives false, restoring it gives true, and one data read gives the last false,
    // since the overrun left a single byte to fetch.
    EXPECT_EQ(w.irq_changes, (std::vector<bool>{true, false, true, false}));
}

TEST(UartLineStatus, OverrunKeepsTheNewestByteAndClearsOnRead)
{
    WiredUart w;
    w.uart.write(UartReg::interrupt_enable, Ier::line_status | Ier::received_data);
    w.uart.receive('a');
    w.uart.receive('b');
    EXPECT_EQ(w.iir(), 0x06);
    const std::uint8_t lsr = w.uart.read(UartReg::line_status);
    EXPECT_EQ(lsr & (Lsr::data_ready | Lsr::overrun), Lsr::data_ready | Lsr::overrun);
    // Reading LSR clears the overrun bit but not data ready, so IIR falls from line status to
    // received data until the byte itself is read.
    EXPECT_EQ(w.uart.read(UartReg::line_status) & Lsr::overrun, 0);
    EXPECT_EQ(w.iir(), 0x04);
    EXPECT_EQ(w.uart.read(UartReg::data), 'b');
    EXPECT_EQ(w.uart.read(UartReg::line_status) & Lsr::data_ready, 0);
    // The count takes in the byte that was overwritten, so it can exceed the number of bytes the
    // program was able to read.
    EXPECT_EQ(w.uart.bytes_received(), 2u);
}

TEST(UartModemStatus, CarrierChangesSetTheDeltaUntilMsrIsRead)
{
    WiredUart w;
    w.uart.write(UartReg::interrupt_enable, Ier::modem_status);
    w.uart.set_modem_inputs({.cts = true, .dsr = true, .dcd = true});
    EXPECT_EQ(w.iir(), 0x00);
    // The read returns the levels together with the deltas and then clears the deltas, which also
    // ends the interrupt. The levels stay, as the last read of this test shows.
    EXPECT_EQ(w.uart.read(UartReg::modem_status),
              Msr::cts | Msr::dsr | Msr::dcd | Msr::delta_cts | Msr::delta_dsr | Msr::delta_dcd);
    EXPECT_EQ(w.iir(), 0x01);
    w.uart.set_modem_inputs({.cts = true, .dsr = true, .dcd = true});
    EXPECT_EQ(w.iir(), 0x01) << "no change, no delta";
    w.uart.set_modem_inputs({.cts = true, .dsr = true, .dcd = false});
    EXPECT_EQ(w.uart.read(UartReg::modem_status), Msr::cts | Msr::dsr | Msr::delta_dcd);
    EXPECT_EQ(w.uart.read(UartReg::modem_status), Msr::cts | Msr::dsr);
}

TEST(UartLoopback, EchoesTheTransmitterAndShowsMcrInMsr)
{
    WiredUart w;
    w.uart.write(UartReg::modem_control, Mcr::dtr | Mcr::rts);
    ASSERT_EQ(w.modem_controls.back(), (std::pair<bool, bool>{true, true}));
    w.uart.write(UartReg::modem_control, Mcr::loop | Mcr::dtr | Mcr::out2);
    EXPECT_EQ(w.modem_controls.back(), (std::pair<bool, bool>{false, false})) << "outputs held inactive in loopback";
    // In loopback DTR comes back as DSR and OUT2 as DCD. The mask 0xF0 keeps the four levels and
    // leaves out the delta bits, which the switch into loopback may set.
    EXPECT_EQ(w.uart.read(UartReg::modem_status) & 0xF0, Msr::dsr | Msr::dcd);
    w.uart.write(UartReg::data, 'L');
    // The byte goes to the receiver instead of the line, so the caller gets nothing to send and
    // 'L' turns up in the data register.
    EXPECT_EQ(w.uart.shift_out(), std::nullopt);
    EXPECT_EQ(w.uart.read(UartReg::data), 'L');
}

TEST(UartDivisorLatch, SharesOffsetsWithRbrAndIerAndReportsItsSpeedWhenDlabDrops)
{
    WiredUart w;
    w.uart.write(UartReg::interrupt_enable, Ier::modem_status);
    w.uart.write(UartReg::line_control, 0x83);
    w.uart.write(UartReg::data, 0x80);
    w.uart.write(UartReg::interrupt_enable, 0x01);
    EXPECT_EQ(w.uart.read(UartReg::data), 0x80);
    EXPECT_EQ(w.uart.read(UartReg::interrupt_enable), 0x01);
    EXPECT_TRUE(w.speeds.empty());
    // The speed is reported only now, when both halves are in place: 0x01 and 0x80 make 0x0180 =
    // 384, and 115200 / 384 = 300. Reporting at each write would announce speeds nobody asked for.
    w.uart.write(UartReg::line_control, 0x03);
    EXPECT_EQ(w.uart.divisor(), 0x0180);
    EXPECT_EQ(w.speeds, (std::vector<std::uint32_t>{300}));
    // The 0x01 written at this offset went to the divisor's high byte, so the interrupt enable
    // bits set before DLAB are unchanged.
    EXPECT_EQ(w.uart.read(UartReg::interrupt_enable), Ier::modem_status);
    EXPECT_EQ(w.loads, 0) << "nothing was transmitted";
    w.uart.write(UartReg::line_control, 0x83);
    w.uart.write(UartReg::line_control, 0x03);
    EXPECT_EQ(w.speeds.size(), 1u) << "the same divisor again is no new speed";
}

struct ByteTimeCase {
    std::string name;
    std::uint16_t divisor;
    std::uint8_t lcr;
    std::int64_t nanoseconds;
};
std::ostream& operator<<(std::ostream& os, const ByteTimeCase& c) { return os << c.name; }

class UartByteTime : public ::testing::TestWithParam<ByteTimeCase> {};

TEST_P(UartByteTime, CountsStartDataParityAndStopBits)
{
    const ByteTimeCase& c = GetParam();
    Uart8250 uart;
    // Bit 7 is DLAB: it has to be on for the next two writes to reach the divisor, and the last
    // write takes it off with the frame format unchanged.
    uart.write(UartReg::line_control, static_cast<std::uint8_t>(c.lcr | 0x80));
    uart.write(UartReg::data, static_cast<std::uint8_t>(c.divisor));
    uart.write(UartReg::interrupt_enable, static_cast<std::uint8_t>(c.divisor >> 8));
    uart.write(UartReg::line_control, c.lcr);
    EXPECT_EQ(uart.byte_time().count(), c.nanoseconds);
}

// The time is bits * divisor / 115200 seconds, cut to whole nanoseconds at the end: 10 * 12 /
// 115200 gives 1,041,666, while cutting a single bit to 104,166 first would give 1,041,660. 8E2
// has 1 + 8 + 1 + 2 = 12 bits, and five data bits with one and a half stop bits make 7.5. Divisor
// 0 counts as 65536, about 5.7 seconds a byte.
INSTANTIATE_TEST_SUITE_P(Cases, UartByteTime,
                         ::testing::Values(ByteTimeCase{"At9600With8N1TenBits", 12, 0x03, 1'041'666},
                                           ByteTimeCase{"At115200With8N1", 1, 0x03, 86'805},
                                           ByteTimeCase{"At9600With8E2TwelveBits", 12, 0x1F, 1'250'000},
                                           ByteTimeCase{"FiveBitsWithOneAndAHalfStop", 12, 0x04, 781'250},
                                           ByteTimeCase{"DivisorZeroIs65536", 0, 0x03, 5'688'888'888}),
                         [](const auto& info) { return info.param.name; });

} // namespace
