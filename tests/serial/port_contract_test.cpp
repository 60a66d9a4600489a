/*
 * Runs the same conversation through the port interface over both back ends, FOSSIL and internal,
 * against a caller plugged into COM1. Each run picks the back end first, then selects a port, and
 * goes on to send, receive, watch the carrier and close. The line works alongside the program, so
 * results on the caller's side are polled with wait_until instead of being read straight after a
 * call. Two further tests cover the internal back end alone: a select that fails, and a close
 * followed by a new select.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "caller_line.h"
#include "pc/hardware/serial_hardware.h"
#include "serial/port.h"
#include "serial/uart_driver.h"
#include "test_pc.h"
#include "wait_until.h"

using testing_pc::CallerLine;
using testing_pc::TestPc;
using testing_pc::wait_until;

namespace {

struct ContractCase {
    ecla::PortBackend backend;
    std::uint16_t rate;
    // Differs from rate in one case: FOSSIL at 38400 leaves the line at 19200, because both rates
    // are sent as the same line code. The internal driver programs the divisor itself and reaches
    // 38400.
    std::uint32_t line_speed; // what the line is set to
};
// Also supplies the test name, such as "fossil_300", so the output has to stay unique per case and
// within letters, digits and underscores.
std::ostream& operator<<(std::ostream& os, const ContractCase& c)
{
    return os << (c.backend == ecla::PortBackend::fossil ? "fossil" : "internal") << "_" << c.rate;
}

// Both back ends behind the one interface, on COM1 with a caller plugged in.
struct PortFixture {
    TestPc pc;
    std::shared_ptr<CallerLine> caller = std::make_shared<CallerLine>();
    PortFixture() { pc.machine.plug_line(0, caller); }
    // The back end is chosen inside the run, ahead of the body, so a body can begin with
    // port_select and need not know which one it is using.
    [[nodiscard]] testing_pc::RunEnd run(ecla::PortBackend backend, const std::function<void()>& body)
    {
        return pc.run_units([&] {
            if (backend == ecla::PortBackend::fossil) ecla::port_use_fossil();
            else ecla::port_use_internal();
            body();
        });
    }
};

} // namespace

class PortContract : public testing::TestWithParam<ContractCase> {};

TEST_P(PortContract, MovesBytesBothWaysAndWatchesTheCarrier)
{
    const ContractCase& c = GetParam();
    PortFixture f;
    EXPECT_EQ(f.run(c.backend,
                    [&] {
                        ecla::port_select(1);
                        EXPECT_TRUE(ecla::port_state.port_ready);
                        ecla::port_set_speed(c.rate);
                        EXPECT_FALSE(ecla::port_input_waiting());
                        EXPECT_EQ(ecla::port_receive_byte(), 0) << "nothing waiting gives 0 at once";
                        // The length is passed because the text holds a NUL; built from the
                        // pointer alone, the string would end after the 0xFF byte.
                        const std::string out("hello \xFF\x00\x1B[0m", 11);
                        for (char b : out) ecla::port_send_byte(static_cast<std::uint8_t>(b));
                        ecla::port_flush_output();
                        EXPECT_TRUE(wait_until([&] { return f.caller->sent().size() >= out.size(); }))
                            << "rate " << c.rate;
                        EXPECT_EQ(f.caller->sent(), out) << "rate " << c.rate;
                        EXPECT_EQ(f.caller->speed(), c.line_speed);

                        f.caller->type(std::string("ab\0c", 4));
                        std::string in;
                        // Bytes trickle in, so each poll takes what is there and adds it to the
                        // same string. port_input_waiting has to be asked before each read:
                        // port_receive_byte also returns 0 for an empty port, which would look
                        // just like the NUL between b and c.
                        EXPECT_TRUE(wait_until([&] {
                            while (ecla::port_input_waiting())
                                in.push_back(static_cast<char>(ecla::port_receive_byte()));
                            return in.size() >= 4;
                        }));
                        EXPECT_EQ(in, std::string("ab\0c", 4));

                        EXPECT_TRUE(ecla::port_carrier());
                        f.caller->hang_up();
                        EXPECT_TRUE(wait_until([] { return !ecla::port_carrier(); }));
                        ecla::port_close();
                    }),
              testing_pc::RunEnd::returned());
}

INSTANTIATE_TEST_SUITE_P(BothBackends, PortContract,
                         testing::Values(ContractCase{ecla::PortBackend::fossil, 300, 300},
                                         ContractCase{ecla::PortBackend::fossil, 2400, 2400},
                                         ContractCase{ecla::PortBackend::fossil, 9600, 9600},
                                         ContractCase{ecla::PortBackend::fossil, 19200, 19200},
                                         ContractCase{ecla::PortBackend::fossil, 38400, 19200},
                                         ContractCase{ecla::PortBackend::internal, 300, 300},
                                         ContractCase{ecla::PortBackend::internal, 2400, 2400},
                                         ContractCase{ecla::PortBackend::internal, 9600, 9600},
                                         ContractCase{ecla::PortBackend::internal, 19200, 19200},
                                         ContractCase{ecla::PortBackend::internal, 38400, 38400}),
                         [](const testing::TestParamInfo<ContractCase>& i) {
                             std::ostringstream name;
                             name << i.param;
                             return name.str();
                         });

TEST(PortInternal, AFailedSelectLeavesEveryOperationInert)
{
    // 0 and 5 are numbers the internal driver does not know. Each gets a fresh fixture, so nothing
    // from the first attempt can carry over into the second.
    for (int port : {0, 5}) {
        PortFixture f;
        EXPECT_EQ(f.run(ecla::PortBackend::internal,
                        [&] {
                            ecla::port_select(port);
                            EXPECT_FALSE(ecla::port_state.port_ready) << port;
                            EXPECT_FALSE(ecla::port_carrier());
                            EXPECT_FALSE(ecla::port_input_waiting());
                            ecla::port_send_byte('x');
                            ecla::port_flush_output();
                            EXPECT_EQ(ecla::port_receive_byte(), 0);
                        }),
                  testing_pc::RunEnd::returned());
        // Checked from the caller's side: the 'x' must be discarded, not kept and sent later.
        EXPECT_EQ(f.caller->sent(), "");
    }
}

TEST(PortUart, DropToDosClosesAndReselectsKeepingTheLineSettings)
{
    PortFixture f;
    EXPECT_EQ(f.run(ecla::PortBackend::internal,
                    [&] {
                        ecla::port_select(1);
                        ecla::port_set_speed(9600);
                        ecla::port_close();
                        // No port_set_speed follows this select. The 9600 expected below can
                        // therefore come only from the settings that the close left in the UART.
                        ecla::port_select(1);
                        EXPECT_TRUE(ecla::port_state.port_ready);
                        ecla::port_send_byte('z');
                        ecla::port_flush_output();
                        EXPECT_TRUE(wait_until([&] { return f.caller->sent() == "z"; }));
                        EXPECT_EQ(f.caller->speed(), 9600u);
                    }),
              testing_pc::RunEnd::returned());
}
