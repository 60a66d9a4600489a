/*
 * Puts the UART driver under load in both directions at once, on one port or two. A thread per
 * port types a known stream in bursts, while the program inside run_code echoes what it receives
 * and fills the gaps with a stream of its own. The typing threads read the echo back to decide
 * when to type on, so the two sides hold each other in step. Bit 7 tells the streams apart, and
 * after the threads are joined each stream is compared whole.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "caller_line.h"
#include "pc/dos/interrupts.h"
#include "pc/hardware/serial_hardware.h"
#include "serial/uart_driver.h"
#include "test_pc.h"
#include "wait_until.h"

namespace {

namespace UartStatus = ecla::UartStatus;

struct StressCase {
    std::string name;
    bool paced;
    std::vector<int> ports;
    int count; // bytes each caller types, and bytes the door sends of its own on each port
};
std::ostream& operator<<(std::ostream& os, const StressCase& c) { return os << c.name; }

// The caller types bytes below 80h and the door echoes them; the door's own stream is 80h and up,
// so the caller's screen splits back into the two streams, each of which must arrive whole and in order.
std::string typed_stream(int count)
{
    // Since 13 is odd, each run of 128 bytes holds every value below 80h once, and i / 128 shifts
    // the next run by one: i = 0 gives 0, i = 128 gives 1. A lost or repeated block of 128 bytes
    // therefore shows up in the comparison.
    std::string s;
    for (int i = 0; i < count; ++i) s.push_back(static_cast<char>((i * 13 + i / 128) & 0x7F));
    return s;
}

std::string door_stream(int count)
{
    std::string s;
    for (int i = 0; i < count; ++i) s.push_back(static_cast<char>(0x80 | (i & 0x7F)));
    return s;
}

std::string part(const std::string& s, bool high)
{
    // The cast matters where char is signed: 80h would otherwise compare as -128 and count as low.
    std::string out;
    std::copy_if(s.begin(), s.end(), std::back_inserter(out),
                 [high](char c) { return (static_cast<unsigned char>(c) >= 0x80) == high; });
    return out;
}

// Types `text` in bursts of varying size, never more than `window` bytes ahead of the echo, so
// that the door's receive ring (2048 bytes) cannot overflow.
void type_in_bursts(testing_pc::CallerLine& line, const std::string& text, std::size_t window)
{
    std::size_t typed = 0, burst = 1;
    while (typed < text.size()) {
        // The echo is counted before a burst goes out, so with a window of 1024 at most 1023 + 509
        // = 1532 bytes are outstanding, which still fits the ring.
        const bool room = testing_pc::wait_until([&] { return typed - part(line.sent(), false).size() < window; });
        // Without an echo the typing stops early, so the thread ends and can be joined; the
        // comparison at the end then reports the missing bytes.
        if (!room) return;
        // Gives the sizes 8, 57, 400, 256 and so on, always within 1 to 509.
        burst = burst * 7 % 509 + 1;
        const std::size_t n = std::min({burst, text.size() - typed, window});
        line.type(std::string_view(text).substr(typed, n));
        typed += n;
    }
}

class UartStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(UartStress, EchoesBurstsWhileTheMainLineSends)
{
    const StressCase& c = GetParam();
    testing_pc::TestPc pc;
    std::vector<std::shared_ptr<testing_pc::CallerLine>> lines;
    for (int port : c.ports) {
        lines.push_back(std::make_shared<testing_pc::CallerLine>());
        // Ports count from 1 as COM numbers, the machine's lines from 0.
        pc.machine.plug_line(static_cast<std::size_t>(port - 1), lines.back(), c.paced);
    }
    const std::string typed = typed_stream(c.count), own = door_stream(c.count);

    std::vector<std::thread> callers;
    EXPECT_EQ(pc.run_code([&] {
        ecla::uart_init();
        for (int port : c.ports) {
            ASSERT_TRUE(ecla::uart_open(port, 2048, 256));
            ecla::uart_set_line(port, 115200, 8, 'N', 1);
        }
        // Typing starts only once every port is open. The threads hold references to `lines` and
        // `typed`, so both must stay unchanged until the join.
        for (auto& line : lines) callers.emplace_back([&line, &typed] { type_in_bursts(*line, typed, 1024); });

        std::vector<int> echoed(c.ports.size(), 0), sent(c.ports.size(), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto done = [&] {
            for (std::size_t i = 0; i < c.ports.size(); ++i)
                if (echoed[i] < c.count || sent[i] < c.count) return false;
            return true;
        };
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            bool busy = false;
            for (std::size_t i = 0; i < c.ports.size(); ++i) {
                const int port = c.ports[i];
                // Received bytes go first, one per port and pass; the door's own byte is sent only
                // when nothing waits, which keeps the ring draining.
                if ((ecla::uart_port(port).status.load() & UartStatus::rx_empty) == 0) {
                    ecla::uart_put(port, ecla::uart_get(port));
                    ++echoed[i];
                    busy = true;
                } else if (sent[i] < c.count) {
                    ecla::uart_put(port, static_cast<std::uint8_t>(own[static_cast<std::size_t>(sent[i]++)]));
                    busy = true;
                }
            }
            // Halts only after a pass in which no port had work.
            if (!busy) pc::wait_for_interrupt();
        }
        for (int port : c.ports) ecla::uart_flush(port);
        // Each caller is due count echoed bytes and count of the door's own, hence twice the typed
        // size. The ports stay open until that has arrived.
        for (auto& line : lines)
            EXPECT_TRUE(testing_pc::wait_until([&] { return line->sent().size() >= 2 * typed.size(); },
                                               [] { pc::wait_for_interrupt(); }));
        ecla::uart_close_all();
    }),
              testing_pc::RunEnd::returned());
    for (auto& t : callers) t.join();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string screen = lines[i]->sent();
        EXPECT_EQ(part(screen, false), typed) << "echo on COM" << c.ports[i];
        EXPECT_EQ(part(screen, true), own) << "door's stream on COM" << c.ports[i];
    }
}

// COM1 and COM3 share an interrupt line by PC convention, while COM1 and COM2 have separate ones.
INSTANTIATE_TEST_SUITE_P(Cases, UartStress,
                         ::testing::Values(StressCase{"Unpaced", false, {1}, 20000},
                                           StressCase{"UnpacedSharedIrq", false, {1, 3}, 10000},
                                           StressCase{"UnpacedTwoIrqs", false, {1, 2}, 10000},
                                           StressCase{"Paced115200", true, {1}, 2000},
                                           StressCase{"PacedSharedIrq", true, {1, 3}, 1500}),
                         [](const auto& info) { return info.param.name; });

} // namespace
