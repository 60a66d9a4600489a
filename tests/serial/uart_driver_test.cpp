#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "caller_line.h"
#include "pc/dos/interrupts.h"
#include "pc/hardware/io_bus.h"
#include "pc/hardware/port_io.h"
#include "pc/hardware/serial_hardware.h"
#include "serial/uart_driver.h"
#include "test_pc.h"
#include "wait_until.h"

namespace {

using ecla::uart_port;
namespace UartStatus = ecla::UartStatus;
using testing_pc::wait_until;

constexpr std::uint16_t com1 = 0x3F8;
// Register offsets from the base address: line status, modem control, modem status and interrupt
// enable. Offset 1 is the interrupt enable register only while DLAB is clear.
constexpr std::uint16_t lsr = 5, mcr = 4, msr = 6, ier = 1;

// Inside a run: waits while the interrupt handler works.
template <class Condition>
bool wait_in_run(Condition condition)
{
    // Halting between checks gives a pending interrupt the chance to run on the main line. Code on
    // another thread, or with interrupts disabled, uses plain wait_until instead.
    return wait_until(condition, [] { pc::wait_for_interrupt(); });
}

// ---- The driver against a recording I/O window ----

// Stands in for the UART at COM1: records every write with the DLAB in force, reads as idle.
struct RecordingUart {
    // The offset alone is ambiguous: with DLAB set, offsets 0 and 1 are the divisor latch,
    // otherwise they are the data and interrupt enable registers.
    struct Write {
        std::uint16_t offset;
        std::uint8_t value;
        bool dlab;
        bool operator==(const Write&) const = default;
    };
    std::vector<Write> writes;
    std::uint8_t lcr = 0;

    void attach(pc::IoBus& bus)
    {
        // The 0x01 read at offset 2 is an interrupt identification of "nothing pending". A 0 there
        // would announce a modem status interrupt.
        bus.attach(
            com1, 8, [](std::uint16_t port) -> std::uint8_t { return port == com1 + 2 ? 0x01 : 0x00; },
            [this](std::uint16_t port, std::uint8_t value) {
                const auto offset = static_cast<std::uint16_t>(port - com1);
                // The entry is made before lcr is updated, so a write to the line control register
                // carries the DLAB that was in force before it. The write that clears DLAB is thus
                // logged with dlab true, which is why the divisor check filters out offset 3.
                writes.push_back({offset, value, (lcr & 0x80) != 0});
                if (offset == 3) lcr = value;
            });
    }
};

std::ostream& operator<<(std::ostream& os, const RecordingUart::Write& w)
{
    return os << "+" << w.offset << "=" << int{w.value} << (w.dlab ? " (DLAB)" : "");
}

struct LineSetting {
    std::string name;
    std::int32_t rate;
    int data_bits;
    char parity;
    int stop_bits;
    std::uint16_t divisor;
    std::uint8_t lcr;
};
std::ostream& operator<<(std::ostream& os, const LineSetting& c) { return os << c.name; }

class UartSetLine : public ::testing::TestWithParam<LineSetting> {};

TEST_P(UartSetLine, WritesTheDivisorUnderDlabLowThenHighAndTheLineControl)
{
    const LineSetting& c = GetParam();
    testing_pc::TestPc pc;
    RecordingUart uart;
    uart.attach(pc.machine.hardware().io_bus());
    EXPECT_EQ(pc.run_code([&] {
        ecla::uart_init();
        ASSERT_TRUE(ecla::uart_open(1, 2048, 256));
        // Drops the writes made by uart_open, so that the checks below look at the line setting
        // and the close only.
        uart.writes.clear();
        ecla::uart_set_line(1, c.rate, c.data_bits, c.parity, c.stop_bits);
        ecla::uart_close(1);
    }),
              testing_pc::RunEnd::returned());
    // With DLAB set, exactly two writes may remain, low byte then high byte: divisor 2304 is
    // 0x0900, so 0x00 at offset 0 and 0x09 at offset 1. An interrupt enable write that slipped in
    // while DLAB was set would show up here as a third.
    std::vector<RecordingUart::Write> latched;
    std::copy_if(uart.writes.begin(), uart.writes.end(), std::back_inserter(latched),
                 [](const RecordingUart::Write& w) { return w.dlab && w.offset != 3; });
    const std::vector<RecordingUart::Write> expected{{0, static_cast<std::uint8_t>(c.divisor & 0xFF), true},
                                                     {1, static_cast<std::uint8_t>(c.divisor >> 8), true}};
    EXPECT_EQ(latched, expected);
    // The last value written must have DLAB clear, or later data writes would land in the divisor
    // latch.
    EXPECT_EQ(uart.lcr, c.lcr);
    const auto mcr_write = std::find_if(uart.writes.begin(), uart.writes.end(),
                                        [](const RecordingUart::Write& w) { return w.offset == mcr; });
    ASSERT_NE(mcr_write, uart.writes.end());
    // DTR, RTS and OUT2. On a PC, OUT2 connects the UART's interrupt output to the IRQ line, so
    // without it the handler would stay silent.
    EXPECT_EQ(mcr_write->value, 0x0B);
}

// The divisor is 115200 / rate: 9600 gives 12. Rates under 50, negatives included, count as 50
// (2304), and those above 115200 give 1. 65535 comes to about 1.76 and expects 2, so plain
// truncation fails. In the line control value, bits 0-1 hold data bits minus 5, bit 2 a second
// stop bit and bits 3-5 the parity: 7E1 is 2 + 0x18 = 0x1A. Parity letters work in either case,
// and unsupported settings fall back to 8N1.
INSTANTIATE_TEST_SUITE_P(
    Rates, UartSetLine,
    ::testing::Values(
        LineSetting{"Rate0", 0, 8, 'N', 1, 2304, 0x03}, LineSetting{"Rate49", 49, 8, 'N', 1, 2304, 0x03},
        LineSetting{"Rate50", 50, 8, 'N', 1, 2304, 0x03}, LineSetting{"Rate300", 300, 8, 'N', 1, 384, 0x03},
        LineSetting{"Rate1200", 1200, 8, 'N', 1, 96, 0x03}, LineSetting{"Rate2400", 2400, 8, 'N', 1, 48, 0x03},
        LineSetting{"Rate9600", 9600, 8, 'N', 1, 12, 0x03}, LineSetting{"Rate19200", 19200, 8, 'N', 1, 6, 0x03},
        LineSetting{"Rate38400", 38400, 8, 'N', 1, 3, 0x03}, LineSetting{"Rate57600", 57600, 8, 'N', 1, 2, 0x03},
        LineSetting{"Rate65535", 65535, 8, 'N', 1, 2, 0x03}, LineSetting{"Rate115200", 115200, 8, 'N', 1, 1, 0x03},
        LineSetting{"RateAbove115200", 200000, 8, 'N', 1, 1, 0x03},
        LineSetting{"NegativeRate", -9600, 8, 'N', 1, 2304, 0x03},
        LineSetting{"SevenEvenOne", 2400, 7, 'E', 1, 48, 0x1A}, LineSetting{"FiveOddTwo", 2400, 5, 'o', 2, 48, 0x0C},
        LineSetting{"SixSpaceTwo", 2400, 6, 'S', 2, 48, 0x3D}, LineSetting{"EightMarkOne", 2400, 8, 'm', 1, 48, 0x2B},
        LineSetting{"OddCountsGiveEightAndOneStop", 2400, 9, 'x', 3, 48, 0x03}),
    [](const auto& info) { return info.param.name; });

// ---- The handler against a UART left in FIFO mode ----

// A UART at COM1 that keeps reporting one IIR value until its receive buffer is read.
struct FifoModeUart {
    // The two top bits report enabled FIFOs and bit 0 means nothing is pending. A handler that
    // compared the whole byte with 0x01 would not recognise this as idle.
    std::uint8_t pending_iir = 0xC1;
    int iir_reads = 0;
    std::array<int, 8> reads{};
    void attach(pc::IoBus& bus)
    {
        bus.attach(
            com1, 8,
            [this](std::uint16_t port) -> std::uint8_t {
                const auto offset = static_cast<std::size_t>(port - com1);
                ++reads[offset];
                // Reading the receive buffer is what clears the source, as it would for received
                // data on a real UART.
                if (offset == 0) {
                    pending_iir = 0xC1;
                    return 'A';
                }
                // A handler that never clears the source would read IIR for ever.
                if (offset == 2) return ++iir_reads > 100 ? 0xC1 : pending_iir;
                return 0;
            },
            [](std::uint16_t, std::uint8_t) {});
    }
};

struct FifoCase {
    std::string name;
    std::uint8_t iir;
    bool byte_taken;
};
std::ostream& operator<<(std::ostream& os, const FifoCase& c) { return os << c.name; }

class UartIsrFifoMode : public ::testing::TestWithParam<FifoCase> {};

TEST_P(UartIsrFifoMode, ServesTheSourceAndReturns)
{
    const FifoCase& c = GetParam();
    testing_pc::TestPc pc;
    FifoModeUart uart;
    uart.attach(pc.machine.hardware().io_bus());
    int end_of_interrupts = 0;
    // Counts writes of 0x20 to port 0x20, the end-of-interrupt command to the interrupt
    // controller.
    pc.machine.hardware().io_bus().attach(0x20, 1, nullptr,
                                          [&](std::uint16_t, std::uint8_t v) { end_of_interrupts += v == 0x20; });
    EXPECT_EQ(pc.run_code([&] {
        ecla::uart_init();
        ASSERT_TRUE(ecla::uart_open(1, 16, 16));
        // Both lines must follow uart_open: the counts have to cover the handler alone, and the
        // pending cause must not be consumed while the port is being opened.
        uart.reads.fill(0);
        uart.pending_iir = c.iir;
        // Called directly as a plain function, so the outcome does not depend on interrupt
        // delivery or timing.
        ecla::uart_isr();
        EXPECT_LT(uart.iir_reads, 100) << "the handler kept reading IIR";
        // One is the exact number wanted: none would leave the controller holding back further
        // interrupts of that level, and a second could end someone else's.
        EXPECT_EQ(end_of_interrupts, 1);
        EXPECT_GE(uart.reads[0], 1);
        if (c.byte_taken) {
            EXPECT_EQ(ecla::uart_get(1), 'A');
        } else {
            // For a cause it does not know, the handler has to read the receive buffer, line
            // status and modem status, which between them clear what might be raising it. The 'A'
            // read this way is thrown away, since the line status of 0 says no data was ready, so
            // the ring stays empty.
            EXPECT_GE(uart.reads[lsr], 1);
            EXPECT_GE(uart.reads[msr], 1);
            EXPECT_NE(uart_port(1).status.load() & UartStatus::rx_empty, 0);
        }
        ecla::uart_close(1);
    }),
              testing_pc::RunEnd::returned());
}

// The low four bits carry the cause: 4 is received data and 0xC the FIFO's character timeout, both
// of which deliver a byte. 8 and 0xE name no cause a 16550 defines.
INSTANTIATE_TEST_SUITE_P(Cases, UartIsrFifoMode,
                         ::testing::Values(FifoCase{"DataAvailable", 0xC4, true},
                                           FifoCase{"CharacterTimeout", 0xCC, true},
                                           FifoCase{"NoSuchSource", 0xC8, false},
                                           FifoCase{"NoSuchSourceEither", 0xCE, false}),
                         [](const auto& info) { return info.param.name; });

// ---- The driver on the emulated hardware ----

// A caller's line that records the modem control it is given and can hold back what is written.
class ProbeLine : public testing_pc::CallerLine {
public:
    void write(const std::uint8_t* data, std::size_t size) override
    {
        {
            // Blocks the calling thread until the gate opens. The lock covers only this wait and
            // is released before the bytes are passed on, so the histories can be read while a
            // write is in progress.
            std::unique_lock<std::mutex> lock(m_gate_lock);
            m_gate_changed.wait(lock, [this] { return m_gate_open; });
        }
        CallerLine::write(data, size);
    }
    // Only recorded, not handed on to CallerLine. Each call adds an entry, so a test can count
    // changes as well as see the last state.
    void set_dtr(bool on) override
    {
        std::lock_guard<std::mutex> lock(m_gate_lock);
        m_dtr.push_back(on);
    }
    void set_rts(bool on) override
    {
        std::lock_guard<std::mutex> lock(m_gate_lock);
        m_rts.push_back(on);
    }
    void close_gate() { set_gate(false); }
    void open_gate() { set_gate(true); }
    std::vector<bool> dtr_history()
    {
        std::lock_guard<std::mutex> lock(m_gate_lock);
        return m_dtr;
    }
    std::vector<bool> rts_history()
    {
        std::lock_guard<std::mutex> lock(m_gate_lock);
        return m_rts;
    }

private:
    void set_gate(bool open)
    {
        {
            std::lock_guard<std::mutex> lock(m_gate_lock);
            m_gate_open = open;
        }
        m_gate_changed.notify_all();
    }
    // Guards the gate flag and both histories, which the device side writes while a test reads
    // them.
    std::mutex m_gate_lock;
    std::condition_variable m_gate_changed;
    bool m_gate_open = true;
    std::vector<bool> m_dtr, m_rts;
};

struct PortSnapshot {
    bool is_open;
    pc::FarPtr rx_buffer, tx_buffer;
    std::uint16_t rx_size, tx_size, rx_head, rx_tail, tx_head, tx_tail;
    std::uint8_t status;
    bool operator==(const PortSnapshot&) const = default;
};

// Reads the fields one after another. If the handler could run in between, the copy might mix two
// states, so take it when the line is quiet or with interrupts disabled.
PortSnapshot snapshot(int port)
{
    const ecla::UartPort& p = uart_port(port);
    return {p.is_open, p.rx_buffer, p.tx_buffer, p.rx_size, p.tx_size,
            p.rx_head, p.rx_tail,   p.tx_head,   p.tx_tail, p.status.load()};
}

class UartDriver : public ::testing::Test {
protected:
    UartDriver()
    {
        pc.machine.plug_line(0, line1);
        pc.machine.plug_line(2, line3);
    }
    void run(const std::function<void()>& code)
    {
        EXPECT_EQ(pc.run_code([&] {
            ecla::uart_init();
            code();
        }),
                  testing_pc::RunEnd::returned());
    }
    pc::SerialHardware& hardware() { return *pc.machine.hardware().serial_hardware(); }
    // True once `count` bytes have reached COM1's receiver and the handler has taken the last one.
    bool received_on_com1(std::uint32_t count)
    {
        // The byte count alone would turn true while the last byte still sat in the receiver; a
        // clear data-ready bit shows the handler has fetched it. The count must match exactly, so
        // pass the total and not an increment.
        return hardware().bytes_received(0) == count && (pc::inp(com1 + lsr) & 0x01) == 0;
    }
    static pc::FarPtr isr() { return pc::procedure_address(ecla::uart_isr); }
    // Port 0x21 is the interrupt controller's mask register; a set bit 4 holds IRQ 4 back.
    static bool irq4_masked() { return (pc::inp(0x21) & 0x10) != 0; }

    testing_pc::TestPc pc;
    std::shared_ptr<ProbeLine> line1 = std::make_shared<ProbeLine>();
    std::shared_ptr<ProbeLine> line3 = std::make_shared<ProbeLine>();
};

TEST_F(UartDriver, ReceiveRingKeepsTheFirst2048BytesAndDropsThe2049th)
{
    std::string typed;
    // i * 7 alone repeats every 256 bytes. Adding i / 256 shifts each block by one, so byte 0 is 0
    // but byte 256 is 1, and a loss of exactly one block still shows up.
    for (int i = 0; i < 2049; ++i) typed.push_back(static_cast<char>(i * 7 + i / 256));
    run([&] {
        ASSERT_TRUE(ecla::uart_open(1, 2048, 256));
        ecla::uart_set_line(1, 38400, 8, 'N', 1);
        line1->type(typed);
        ASSERT_TRUE(wait_in_run([&] { return received_on_com1(2049); }));
        // Nothing has been read yet, so the ring holds its full 2048 bytes, not one fewer: full
        // and empty are told apart by status flags and need no spare slot.
        EXPECT_NE(uart_port(1).status.load() & UartStatus::rx_full, 0);
        std::string got;
        for (int i = 0; i < 2048; ++i) got.push_back(static_cast<char>(ecla::uart_get(1)));
        EXPECT_EQ(got, typed.substr(0, 2048));
        // Exactly these two flags: byte 2049 must not be sitting anywhere after the first 2048
        // have been taken.
        EXPECT_EQ(uart_port(1).status.load(), UartStatus::rx_empty | UartStatus::tx_empty);
        ecla::uart_close(1);
    });
}

// An unpaced wire carries the caller's bytes at the line rate, a FIFO's worth at once after a pause:
// a paste three rings long reaches a program that keeps stepping away from its ring, whole and in
// order, and never faster than the rate allows.
TEST_F(UartDriver, AnUnpacedWireDeliversAPasteAtTheLineRateWithoutADrop)
{
    constexpr std::size_t size = 3 * 2048;
    constexpr std::uint32_t fifo = 64;
    std::string typed;
    for (std::size_t i = 0; i < size; ++i) typed.push_back(static_cast<char>(i * 7 + i / 256));
    run([&] {
        ASSERT_TRUE(ecla::uart_open(1, 2048, 256));
        ecla::uart_set_line(1, 115200, 8, 'N', 1);
        const auto byte_time = std::chrono::nanoseconds(86'806); // 10 bits at 115200 bit/s
        const auto typed_at = std::chrono::steady_clock::now();
        line1->type(typed);
        std::string got;
        std::uint32_t most_ahead = 0;
        while (got.size() < size) {
            if ((uart_port(1).status.load() & UartStatus::rx_empty) != 0) {
                // Everything typed has come and the ring is empty: what is missing was dropped.
                if (received_on_com1(size)) break;
                pc::wait_for_interrupt();
                continue;
            }
            got.push_back(static_cast<char>(ecla::uart_get(1)));
            // Every 1024 bytes the reader goes away for 40 ms. At 86.8 microseconds a byte about
            // 460 bytes arrive in that time, which the 2048-byte ring can take; a wire that
            // ignored the rate would overflow it.
            if (got.size() % 1024 != 0) continue;
            // The program is busy elsewhere for a while, waiting for nothing.
            const auto busy_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
            // Spins instead of halting, so that bytes have to reach the ring without help from the
            // main line.
            while (std::chrono::steady_clock::now() < busy_until) {}
            // The count is read before the clock. Any delay between the two then only raises the
            // allowance and cannot make the wire look too fast.
            const std::uint32_t arrived = hardware().bytes_received(0);
            const auto allowed = static_cast<std::uint32_t>((std::chrono::steady_clock::now() - typed_at) / byte_time);
            if (arrived > allowed) most_ahead = std::max(most_ahead, arrived - allowed);
        }
        // got never grows beyond size, so walking typed alongside it stays within bounds.
        const auto first_difference = std::mismatch(got.begin(), got.end(), typed.begin()).first - got.begin();
        EXPECT_EQ(got.size(), size);
        EXPECT_TRUE(got == typed) << "first difference at byte " << first_difference;
        EXPECT_EQ(uart_port(1).status.load() & UartStatus::rx_full, 0);
        // A FIFO's worth, and the byte whose time has begun (the allowance counts whole bytes).
        EXPECT_LE(most_ahead, fifo + 1) << "bytes ahead of the line rate";
        ecla::uart_close(1);
    });
}

TEST_F(UartDriver, PutOnAFullTransmitRingWaitsAndDropsNothing)
{
    std::string message;
    // More than the ring, the wire's backlog and what the gated line holds back from an earlier pass.
    for (int i = 0; i < 10000; ++i) message.push_back(static_cast<char>(i));
    // The line takes nothing until the ring has filled, so that the last puts have to wait.
    line1->close_gate();
    std::atomic<bool> ring_filled{false};
    // Needs its own thread: the main line gets stuck in uart_put once the ring is full, and only
    // an open gate lets it go on. The gate is opened even if the ring never fills, so a failure is
    // reported through ring_filled instead of hanging the run.
    std::thread opener([&] {
        ring_filled = wait_until([] { return (uart_port(1).status.load() & UartStatus::tx_full) != 0; });
        line1->open_gate();
    });
    run([&] {
        ASSERT_TRUE(ecla::uart_open(1, 2048, 256));
        ecla::uart_set_line(1, 38400, 8, 'N', 1);
        for (char c : message) ecla::uart_put(1, static_cast<std::uint8_t>(c));
        ecla::uart_flush(1);
        // Bit 1 enables the transmitter-empty interrupt. Left on with nothing to send, it would
        // keep raising interrupts.
        EXPECT_EQ(pc::inp(com1 + ier) & 0x02, 0) << "THRE interrupt off once the ring is empty";
        // An empty ring only means the driver has passed everything on; bytes may still be on
        // their way to the line, hence the wait.
        EXPECT_TRUE(wait_in_run([&] { return line1->sent().size() >= message.size(); }));
        ecla::uart_close(1);
    });
    // ring_filled is final only after the join, and a thread still joinable at its destruction
    // would end the whole program.
    opener.join();
    EXPECT_TRUE(ring_filled);
    EXPECT_EQ(testing_pc::printable(line1->sent()), testing_pc::printable(message));
}

TEST_F(UartDriver, GetOnAnEmptyRingReturnsZeroAndChangesNothing)
{
    run([&] {
        EXPECT_EQ(ecla::uart_get(1), 0) << "not open";
        EXPECT_EQ(ecla::uart_get(0), 0);
        EXPECT_EQ(ecla::uart_get(5), 0);
        ASSERT_TRUE(ecla::uart_open(1, 2048, 256));
        ecla::uart_set_line(1, 38400, 8, 'N', 1);
        line1->type("ab");
        ASSERT_TRUE(wait_in_run([&] { return received_on_com1(2); }));
        EXPECT_EQ(ecla::uart_get(1), 'a');
        EXPECT_EQ(ecla::uart_get(1), 'b');
        const PortSnapshot before = snapshot(1);
        EXPECT_EQ(ecla::uart_get(1), 0);
        // A get that advanced the head past the tail would hand out stale ring contents as fresh
        // bytes, so indexes and flags must all stay put.
        EXPECT_EQ(snapshot(1), before);
        ecla::uart_close(1);
    });
}

TEST_F(UartDriver, CloseRestoresTheFoundIerAndLeavesDtrAndRtsRaised)
{
    run([&] {
        // A value the driver would not choose itself, so that restoring it can be told from merely
        // writing 0. Opening is expected to add the modem status bit: 0x05 + 0x08 = 0x0D.
        pc::outp(com1 + ier, 0x05);
        ASSERT_TRUE(ecla::uart_open(1, 2048, 256));
        EXPECT_EQ(pc::inp(com1 + ier), 0x0D);
        ecla::uart_set_line(1, 38400, 8, 'N', 1);
        ASSERT_TRUE(wait_in_run([&] { return !line1->dtr_history().empty() && !line1->rts_history().empty(); }));
        ecla::uart_close(1);
        EXPECT_EQ(pc::inp(com1 + ier), 0x05);
        // Closing leaves modem control alone. Many modems hang up when DTR drops, so a program may
        // close the port and open it again without losing the caller.
        EXPECT_EQ(pc::inp(com1 + mcr), 0x0B);
        EXPECT_TRUE(irq4_masked());
    });
    // A single entry shows that the signal was raised once and not dropped or pulsed afterwards.
    EXPECT_EQ(line1->dtr_history(), std::vector<bool>{true});
    EXPECT_EQ(line1->rts_history(), std::vector<bool>{true});
}

TEST_F(UartDriver, PortsSharingAnIrqKeepTheHandlerUntilTheLastCloses)
{
    run([&] {
        // A recognisable marker address, used to tell whether the last close puts back the vector
        // that was found.
        const pc::FarPtr previous{0x1234, 0x0010};
        pc::set_int_vec(0x0C, previous);
        ASSERT_TRUE(ecla::uart_open(1, 2048, 256));
        ASSERT_TRUE(ecla::uart_open(3, 2048, 256));
        ecla::uart_set_line(1, 38400, 8, 'N', 1);
        ecla::uart_set_line(3, 38400, 8, 'N', 1);
        EXPECT_EQ(pc::get_int_vec(0x0C), isr());
        EXPECT_FALSE(irq4_masked());

        // COM3 still depends on the shared handler. Restoring the vector or masking IRQ 4 here
        // would cut it off, which the byte sent to it below would reveal.
        ecla::uart_close(1);
        EXPECT_EQ(pc::get_int_vec(0x0C), isr());
        EXPECT_FALSE(irq4_masked());
        line3->type("x");
        ASSERT_TRUE(wait_in_run([] { return (uart_port(3).status.load() & UartStatus::rx_empty) == 0; }));
        EXPECT_EQ(ecla::uart_get(3), 'x');

        ecla::uart_close(3);
        EXPECT_EQ(pc::get_int_vec(0x0C), previous);
        EXPECT_TRUE(irq4_masked());
    });
}

TEST_F(UartDriver, OpeningAnOpenPortFailsAndChangesNothing)
{
    run([&] {
        EXPECT_FALSE(ecla::uart_open(0, 2048, 256));
        EXPECT_FALSE(ecla::uart_open(5, 2048, 256));
        ASSERT_TRUE(ecla::uart_open(1, 2048, 256));
        ecla::uart_set_line(1, 38400, 8, 'N', 1);
        line1->type("abc");
        ASSERT_TRUE(wait_in_run([&] { return received_on_com1(3); }));
        // With interrupts off, the handler cannot change the ring between these readings, so they
        // belong to one moment.
        pc::disable();
        const PortSnapshot port = snapshot(1);
        const pc::FarPtr vector = pc::get_int_vec(0x0C);
        const std::uint8_t mask = pc::inp(0x21), found_ier = pc::inp(com1 + ier);
        const std::uint32_t heap = pc::machine().dos().heap().mem_avail();
        pc::enable();

        // The sizes differ from the open port's on purpose: an open that went ahead would show in
        // rx_size and tx_size, and new buffers would show in the free heap.
        EXPECT_FALSE(ecla::uart_open(1, 100, 100));
        EXPECT_EQ(snapshot(1), port);
        EXPECT_EQ(pc::get_int_vec(0x0C), vector);
        EXPECT_EQ(pc::inp(0x21), mask);
        EXPECT_EQ(pc::inp(com1 + ier), found_ier);
        EXPECT_EQ(pc::machine().dos().heap().mem_avail(), heap);
        EXPECT_EQ(ecla::uart_get(1), 'a');
        ecla::uart_close(1);
    });
}

TEST_F(UartDriver, ReopeningStartsEmptyWithTheHandlerInstalledAgain)
{
    run([&] {
        const std::uint32_t heap = pc::machine().dos().heap().mem_avail();
        ASSERT_TRUE(ecla::uart_open(1, 2048, 256));
        ecla::uart_set_line(1, 38400, 8, 'N', 1);
        // Never read by the program. It has to vanish with the close and must not turn up in front
        // of the 'z' after reopening.
        line1->type("old");
        ASSERT_TRUE(wait_in_run([&] { return received_on_com1(3); }));
        ecla::uart_close(1);
        EXPECT_EQ(pc::get_int_vec(0x0C), pc::FarPtr{});
        EXPECT_EQ(pc::machine().dos().heap().mem_avail(), heap);

        ASSERT_TRUE(ecla::uart_open(1, 2048, 256));
        const PortSnapshot reopened = snapshot(1);
        EXPECT_EQ(reopened.status, UartStatus::rx_empty | UartStatus::tx_empty);
        // The indexes are unsigned, so a sum of 0 means that all four are 0.
        EXPECT_EQ(reopened.rx_head + reopened.rx_tail + reopened.tx_head + reopened.tx_tail, 0);
        EXPECT_EQ(pc::get_int_vec(0x0C), isr());
        EXPECT_FALSE(irq4_masked());
        line1->type("z"); // the line keeps the speed and OUT2 it had: no uart_set_line
        ASSERT_TRUE(wait_in_run([] { return (uart_port(1).status.load() & UartStatus::rx_empty) == 0; }));
        EXPECT_EQ(ecla::uart_get(1), 'z');
        ecla::uart_close(1);
    });
}

TEST_F(UartDriver, ZeroSizedRingsAreRefused)
{
    run([&] {
        EXPECT_FALSE(ecla::uart_open(1, 0, 256));
        EXPECT_FALSE(ecla::uart_open(1, 2048, 0));
        EXPECT_FALSE(uart_port(1).is_open);
        // Refusal has to come before the handler is installed, otherwise the vector would stay
        // hooked for a port that is not open.
        EXPECT_EQ(pc::get_int_vec(0x0C), pc::FarPtr{});
    });
}

TEST_F(UartDriver, OperationsOnClosedOrUnknownPortsDoNothing)
{
    run([&] {
        const std::uint32_t heap = pc::machine().dos().heap().mem_avail();
        // Port 1 exists but is closed, while 0 and 5 do not exist. The put and the flush must
        // return at once: with no handler at work, waiting for ring space or for an empty ring
        // would never end.
        for (int port : {0, 1, 5}) {
            ecla::uart_put(port, 'x');
            ecla::uart_flush(port);
            ecla::uart_purge(port, 'B');
            ecla::uart_set_line(port, 2400, 8, 'N', 1);
            ecla::uart_close(port);
            EXPECT_FALSE(uart_port(port).is_open) << "port " << port;
            EXPECT_EQ(uart_port(port).status.load(), UartStatus::rx_empty | UartStatus::tx_empty) << "port " << port;
        }
        // Shows that uart_set_line kept away from the UART of the closed port; on an open one it
        // would have written 0x0B here.
        EXPECT_EQ(pc::inp(com1 + mcr), 0x00);
        EXPECT_EQ(pc::machine().dos().heap().mem_avail(), heap);
        EXPECT_TRUE(line1->sent().empty());
        EXPECT_TRUE(ecla::uart_carrier(1)) << "the carrier is read whether the port is open or not";
        EXPECT_FALSE(ecla::uart_carrier(5));
    });
}

TEST_F(UartDriver, PurgeEmptiesTheNamedRings)
{
    run([&] {
        ASSERT_TRUE(ecla::uart_open(1, 2048, 256));
        ecla::uart_set_line(1, 38400, 8, 'N', 1);
        line1->type("abc");
        ASSERT_TRUE(wait_in_run([&] { return received_on_com1(3); }));
        // The letter picks the ring, in either case: o for output, i for input. An unknown letter
        // such as x leaves both alone. Taking one byte after each purge shows that "bc" and then
        // "c" are still there.
        ecla::uart_purge(1, 'o');
        EXPECT_EQ(ecla::uart_get(1), 'a') << "O leaves the receive ring";
        ecla::uart_purge(1, 'x');
        EXPECT_EQ(ecla::uart_get(1), 'b');
        ecla::uart_purge(1, 'i');
        EXPECT_EQ(uart_port(1).status.load(), UartStatus::rx_empty | UartStatus::tx_empty);
        // Two bytes were taken before this purge, so a head of 0 shows that the indexes are reset
        // rather than the head merely being moved up to the tail.
        EXPECT_EQ(uart_port(1).rx_head, 0);
        ecla::uart_close(1);
    });
}

TEST_F(UartDriver, CarrierFollowsTheLine)
{
    run([&] {
        ASSERT_TRUE(ecla::uart_open(1, 2048, 256));
        ecla::uart_set_line(1, 38400, 8, 'N', 1);
        EXPECT_TRUE(ecla::uart_carrier(1));
        line1->hang_up();
        EXPECT_TRUE(wait_in_run([] { return !ecla::uart_carrier(1); }));
        ecla::uart_close(1);
    });
}

// ---- The emulated hardware under the driver ----

class UartHardware : public UartDriver {};

TEST_F(UartHardware, DrivesTheLinesModemControlAndSpeed)
{
    run([&] {
        // Sets DLAB along with 8N1 so that the next two writes reach the divisor latch: 115200 / 3
        // = 38400. The write of 0x03 afterwards clears DLAB again, leaving offsets 0 and 1 as data
        // and interrupt enable.
        pc::outp(com1 + 3, 0x83);
        pc::outp(com1 + 0, 3);
        pc::outp(com1 + 1, 0);
        pc::outp(com1 + 3, 0x03);
        pc::outp(com1 + mcr, 0x03);
        EXPECT_TRUE(wait_in_run([&] { return line1->speed() == 38400 && !line1->rts_history().empty(); }));
        // Drops RTS and keeps DTR. Each step waits until the line has heard of the change before
        // the next write, or two quick writes could reach it as one.
        pc::outp(com1 + mcr, 0x01);
        EXPECT_TRUE(wait_in_run([&] { return line1->rts_history().size() == 2; }));
        pc::outp(com1 + mcr, 0x00);
        EXPECT_TRUE(wait_in_run([&] { return line1->dtr_history().size() == 2; }));
    });
    EXPECT_EQ(line1->dtr_history(), (std::vector<bool>{true, false}));
    EXPECT_EQ(line1->rts_history(), (std::vector<bool>{true, false}));
}

TEST_F(UartHardware, CarrierLossShowsInMsrWithItsDelta)
{
    run([&] {
        pc::outp(com1 + mcr, 0x01);
        EXPECT_EQ(pc::inp(com1 + msr), 0xB0) << "carrier, DSR and CTS up, no change since power-on";
        line1->hang_up();
        std::uint8_t seen = 0;
        // Reading the modem status register clears its change bits, so the value that ends the
        // wait has to be kept; a second read would have lost the carrier change.
        ASSERT_TRUE(wait_in_run([&] { return ((seen = pc::inp(com1 + msr)) & 0x80) == 0; }));
        // DSR and CTS are still up (0x30), carrier is gone, and 0x08 reports that it changed. The
        // read after this one finds the change bit cleared, hence 0x30.
        EXPECT_EQ(seen, 0x38);
        EXPECT_EQ(pc::inp(com1 + msr), 0x30);
    });
}

TEST_F(UartHardware, LeavesALineAloneUntilTheProgramWritesToItsUart)
{
    line1->type("kept");
    line3->type("y");
    run([&] {
        (void)pc::inp(com1 + lsr);
        (void)pc::inp(com1);
        pc::outp(0x3E8 + mcr, 0x00);
        // COM3's byte arriving shows the device has made its rounds since COM1 was only read.
        ASSERT_TRUE(wait_in_run([&] { return hardware().bytes_received(2) == 1; }));
        EXPECT_TRUE(line1->input_waiting());
        EXPECT_EQ(hardware().bytes_received(0), 0u);
        // The value does not matter; any write marks the UART as used by the program, after which
        // the waiting input starts to flow.
        pc::outp(com1 + mcr, 0x00);
        EXPECT_TRUE(wait_in_run([&] { return hardware().bytes_received(0) == 1; }));
    });
}

TEST_F(UartHardware, AnInterruptRaisedWhileDisabledWaitsForTheMainLineToEnable)
{
    run([&] {
        ASSERT_TRUE(ecla::uart_open(1, 2048, 256));
        ecla::uart_set_line(1, 38400, 8, 'N', 1);
        pc::disable();
        line1->type("x");
        // Plain wait_until, because halting with interrupts disabled could not let the handler
        // run.
        ASSERT_TRUE(wait_until([&] { return hardware().bytes_received(0) == 1; }));
        // Port 0x20 reads back the controller's request register, where bit 4 stands for IRQ 4.
        EXPECT_EQ(pc::inp(0x20) & 0x10, 0x10) << "IRQ 4 requested, not yet acknowledged";
        EXPECT_NE(uart_port(1).status.load() & UartStatus::rx_empty, 0);
        pc::enable();
        EXPECT_TRUE(wait_in_run([] { return (uart_port(1).status.load() & UartStatus::rx_empty) == 0; }));
        ecla::uart_close(1);
    });
}

// A raised interrupt runs on the main line when it halts, and on the device thread when the main
// line runs on without ever waiting; either way the byte reaches the ring.
TEST_F(UartHardware, ARaisedInterruptRunsWhetherOrNotTheMainLineWaits)
{
    run([&] {
        ASSERT_TRUE(ecla::uart_open(1, 2048, 256));
        ecla::uart_set_line(1, 38400, 8, 'N', 1);
        const auto in_ring = [] { return (uart_port(1).status.load() & UartStatus::rx_empty) == 0; };
        line1->type("h");
        EXPECT_TRUE(wait_in_run(in_ring)) << "halting";
        EXPECT_EQ(ecla::uart_get(1), 'h');
        line1->type("s");
        // Yields but never halts, so the byte can get into the ring only if the handler runs
        // without the main line's cooperation.
        EXPECT_TRUE(wait_until(in_ring, [] { std::this_thread::yield(); })) << "spinning";
        EXPECT_EQ(ecla::uart_get(1), 's');
        ecla::uart_close(1);
    });
}

// A real 8250 disconnects its serial input in loopback: the caller's bytes wait on the line and
// the receiver hears only its own transmitter, which sends nothing to the caller.
TEST_F(UartHardware, LoopbackHearsOnlyItsOwnTransmitterUntilTheLoopEnds)
{
    run([&] {
        pc::outp(com1 + mcr, 0x10);
        line1->type("A");
        ASSERT_TRUE(wait_in_run([&] { return !line1->input_waiting(); }));
        // Two more rounds of the device after it took the caller's byte from the line.
        ASSERT_TRUE(hardware().finish_transmission(std::chrono::seconds(5)));
        ASSERT_TRUE(hardware().finish_transmission(std::chrono::seconds(5)));
        EXPECT_EQ(pc::inp(com1 + lsr) & 0x01, 0) << "the caller's byte reached the receiver";
        // Proves the loop is really closed: the transmitter's own byte returns to the receiver,
        // and the check at the end shows that none of it reached the caller.
        pc::outp(com1, 'x');
        ASSERT_TRUE(wait_in_run([] { return (pc::inp(com1 + lsr) & 0x01) != 0; }));
        EXPECT_EQ(pc::inp(com1), 'x');
        pc::outp(com1 + mcr, 0x00);
        ASSERT_TRUE(wait_in_run([] { return (pc::inp(com1 + lsr) & 0x01) != 0; }));
        EXPECT_EQ(pc::inp(com1), 'A') << "kept on the line while the loop was on";
    });
    EXPECT_EQ(line1->sent(), "");
}

// The program ends the moment its driver has handed the last byte to the UART: the byte still in
// the holding and shift registers goes out on a paced line before the machine stops.
TEST(UartMachine, APacedCallEndsWithItsLastByteOnTheLine)
{
    auto line = std::make_shared<testing_pc::CallerLine>();
    const std::string goodbye = "Bye!\r\n";
    {
        testing_pc::TestPc pc;
        // The last argument makes the line paced, so at 9600 bit/s a byte takes about 1.04 ms and
        // the final ones are still under way when the flush returns.
        pc.machine.plug_line(0, line, true);
        EXPECT_EQ(pc.run_code([&] {
            ecla::uart_init();
            ASSERT_TRUE(ecla::uart_open(1, 2048, 256));
            ecla::uart_set_line(1, 9600, 8, 'N', 1);
            for (char c : goodbye) ecla::uart_put(1, static_cast<std::uint8_t>(c));
            ecla::uart_flush(1);
        }),
                  testing_pc::RunEnd::returned());
        // Compared without polling and while the machine still exists: run_code itself must not
        // return before the last byte is out.
        EXPECT_EQ(line->sent(), goodbye) << "when the run has returned";
    }
}

// A program that reads RBR several byte times late (as on a busy machine) slows the caller's
// bytes down on a paced line; none of them is overrun.
TEST(UartMachine, APacedLineReadLateKeepsEveryByte)
{
    auto line = std::make_shared<testing_pc::CallerLine>();
    const std::string typed = "paced and read late";
    std::string got;
    std::uint8_t errors = 0;
    {
        testing_pc::TestPc pc;
        pc.machine.plug_line(0, line, true);
        EXPECT_EQ(pc.run_code([&] {
            constexpr std::uint16_t com1 = 0x3F8;
            pc::outp(com1 + 3, 0x83);
            pc::outp(com1 + 0, 12); // 9600 bit/s: a byte every 1.04 ms
            pc::outp(com1 + 1, 0);
            pc::outp(com1 + 3, 0x03);
            pc::outp(com1 + 4, 0x03);
            line->type(typed);
            while (got.size() < typed.size()) {
                std::uint8_t status = 0;
                // Leaving the loop on a timeout lets a lost byte fail the comparison below instead
                // of hanging the test.
                if (!wait_until([&] { return ((status = pc::inp(com1 + 5)) & 0x01) != 0; })) break;
                // Reading the line status clears its error bits, so the overrun bit is taken from
                // the same read that ended the wait and collected over the whole run.
                errors |= status & 0x02;
                // Nearly four byte times at 9600 bit/s. An unheld line would overwrite the receive
                // buffer several times before each read.
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
                got.push_back(static_cast<char>(pc::inp(com1)));
            }
        }),
                  testing_pc::RunEnd::returned());
    }
    EXPECT_EQ(got, typed);
    EXPECT_EQ(errors, 0) << "overrun seen in LSR";
}

TEST(UartMachine, EndsWhileAnInterruptWaitsForTheMainLine)
{
    auto line = std::make_shared<testing_pc::CallerLine>();
    {
        testing_pc::TestPc pc;
        pc.machine.plug_line(0, line);
        EXPECT_EQ(pc.run_code([&] {
            ecla::uart_init();
            ASSERT_TRUE(ecla::uart_open(1, 2048, 256));
            ecla::uart_set_line(1, 38400, 8, 'N', 1);
            // Interrupts stay disabled until the program ends, so the request raised by the 'x' is
            // still pending when the machine is torn down at the end of the block. The stop must
            // not wait for it.
            pc::disable();
            line->type("x");
            ASSERT_TRUE(wait_until([&] { return pc::machine().hardware().serial_hardware()->bytes_received(0) == 1; }));
        }),
                  testing_pc::RunEnd::returned());
    }
    // The port record is global and can still be read after the machine is gone.
    EXPECT_NE(uart_port(1).status.load() & UartStatus::rx_empty, 0) << "the handler never ran";
}

} // namespace
