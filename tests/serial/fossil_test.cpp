/*
 * Checks the FOSSIL calls at register level. The fixture points INT 14h at a routine that logs the
 * registers it is entered with and replies with the next AX from a list, so a test scripts the
 * answers, runs one operation and then compares the log and the returned value. One table covers
 * the line codes for the rates, a second the remaining operations, and a last test the order of
 * calls when the port changes. The port number travels in the global ecla::fossil_port and is
 * expected in DX.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "pc/dos/interrupts.h"
#include "pc/machine/machine.h"
#include "serial/fossil.h"
#include "test_pc.h"

namespace {

// The registers as they were on entry to the interrupt, before the answer overwrote AX.
struct Call {
    std::uint8_t ah = 0;
    std::uint8_t al = 0;
    std::uint16_t bx = 0;
    std::uint16_t dx = 0;
};

// What a case expects of one call; AL and BX are checked only where the operation loads them.
struct Expected {
    // AH is compared for each call. An empty AL or BX means the operation does not promise a value
    // there, so a case leaves it out instead of fixing whatever happened to be in the register.
    std::uint8_t ah = 0;
    std::optional<std::uint8_t> al;
    std::optional<std::uint16_t> bx;
};

// Builds the digits from the lowest up, inserting each at the front: 0x41 gives 1, then 41, then
// "41h". The do-while runs once even for 0, which therefore prints as "0h" and not as a bare "h".
std::string hex(unsigned v)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    do {
        s.insert(s.begin(), digits[v & 15]);
        v >>= 4;
    } while (v != 0);
    return s + "h";
}

std::ostream& operator<<(std::ostream& os, const Call& c)
{
    return os << "{AH " << hex(c.ah) << " AL " << hex(c.al) << " BX " << hex(c.bx) << " DX " << hex(c.dx) << "}";
}

// A test machine whose INT 14h records every call and answers AX from a list.
class FossilLayer : public ::testing::Test {
protected:
    // set_int_vec takes no machine argument, so the scope has to be in place before the body runs.
    // test_pc is declared ahead of the machine reference and the scope because members are
    // initialised in declaration order.
    FossilLayer() : machine(test_pc.machine), scope(machine)
    {
        pc::set_int_vec(0x14, machine.hardware().add_routine(pc::PcHardware::rom_segment, [this](pc::Registers& r) {
            // The log entry comes first because AH and AL are the halves of AX, which the answer
            // below replaces.
            calls.push_back({r.ah(), r.al(), r.bx, r.dx});
            // Once the list is used up the reply is 0, so operations whose result does not matter
            // need no scripted answer.
            r.ax = 0;
            if (!answers.empty()) {
                r.ax = answers.front();
                answers.pop_front();
            }
        }));
    }
    // fossil_port is global and outlives the fixture. Without the reset a later test could start
    // on port 1 or 3, and the reselecting test below relies on starting at 0.
    ~FossilLayer() override { ecla::fossil_port = 0; }

    std::string trace() const
    {
        std::string out;
        for (const Call& c : calls) out += (std::ostringstream() << c).str();
        return out;
    }

    testing_pc::TestPc test_pc;
    pc::Machine& machine;
    pc::MachineScope scope;
    std::vector<Call> calls;
    // Replies in call order, each used once; a test fills this before it runs the operation.
    std::deque<std::uint16_t> answers;
};

struct LineCodeCase {
    std::uint16_t rate;
    std::uint8_t al;
};

std::ostream& operator<<(std::ostream& os, const LineCodeCase& c) { return os << c.rate << " -> AL " << hex(c.al); }

class FossilLineCode : public FossilLayer, public ::testing::WithParamInterface<LineCodeCase> {};

TEST_P(FossilLineCode, SetSpeedSendsTheLineCodeForTheRate)
{
    ecla::fossil_port = 1;
    ecla::fossil_set_speed(GetParam().rate);
    ASSERT_EQ(calls.size(), 1u) << trace();
    EXPECT_EQ(calls[0].ah, 0x00);
    EXPECT_EQ(calls[0].al, GetParam().al) << "rate " << GetParam().rate;
    EXPECT_EQ(calls[0].dx, 1);
}

// The top three bits of AL select the rate and the low five, 00011, stand for 8 data bits, no
// parity and one stop bit: 2400 is 101 followed by 00011, or 0xA3. Rates without a code of their
// own expect 0x03, the same as 19200. 33068 is 300 + 32768, so a comparison that lost the top bit
// would wrongly send 0x43.
INSTANTIATE_TEST_SUITE_P(Rates, FossilLineCode,
                         ::testing::Values(LineCodeCase{300, 0x43}, LineCodeCase{1200, 0x83}, LineCodeCase{2400, 0xA3},
                                           LineCodeCase{4800, 0xC3}, LineCodeCase{9600, 0xE3},
                                           LineCodeCase{19200, 0x03}, LineCodeCase{38400, 0x03},
                                           LineCodeCase{600, 0x03}, LineCodeCase{0, 0x03}, LineCodeCase{9601, 0x03},
                                           LineCodeCase{33068, 0x03}, LineCodeCase{65535, 0x03}),
                         [](const auto& info) { return "rate_" + std::to_string(info.param.rate); });

struct OperationCase {
    const char* name;
    std::function<std::string()> run; // the operation, and its result as text
    std::vector<std::uint16_t> answers;
    std::vector<Expected> calls;
    std::string result;
};

std::ostream& operator<<(std::ostream& os, const OperationCase& c) { return os << c.name; }

std::string done() { return "done"; }
std::string text(bool b) { return b ? "true" : "false"; }
// Keeps a received NUL, "byte 0h", apart from nothing received, "none"; the byte value alone could
// not tell them apart.
std::string text(ecla::FossilByte b) { return b.received ? "byte " + hex(b.byte) : "none"; }

class FossilOperation : public FossilLayer, public ::testing::WithParamInterface<OperationCase> {};

TEST_P(FossilOperation, LoadsItsRegistersAndReadsTheAnswer)
{
    const OperationCase& c = GetParam();
    answers.assign(c.answers.begin(), c.answers.end());
    ecla::fossil_port = 3;
    EXPECT_EQ(c.run(), c.result);
    // Has to be fatal: the loop below indexes the expected calls by the number of recorded ones.
    ASSERT_EQ(calls.size(), c.calls.size()) << trace();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].ah, c.calls[i].ah) << "call " << i << " " << calls[i];
        EXPECT_EQ(calls[i].dx, 3) << "call " << i << " " << calls[i];
        if (c.calls[i].al) {
            EXPECT_EQ(calls[i].al, *c.calls[i].al) << "call " << i << " " << calls[i];
        }
        if (c.calls[i].bx) {
            EXPECT_EQ(calls[i].bx, *c.calls[i].bx) << "call " << i << " " << calls[i];
        }
    }
}

// The status answers come in pairs that isolate one bit. Input waiting is bit 8: 0x0100 has only
// that bit and 0xFEFF has every other one. Carrier is bit 7, tested with 0x0080 and 0xFF7F. A
// receive with data takes two calls, status (AH 03h) and then read (AH 02h), while one without
// data must stop after the status. Init succeeds only on the full word 0x1954, so a swapped or
// neighbouring value counts as failure.
INSTANTIATE_TEST_SUITE_P(
    Operations, FossilOperation,
    ::testing::Values(
        OperationCase{"send_nul",
                      [] {
                          ecla::fossil_send(0x00);
                          return done();
                      },
                      {0x6088},
                      {{0x01, 0x00, {}}},
                      "done"},
        OperationCase{"send_ff",
                      [] {
                          // With send_nul this covers both ends of the byte range; each must
                          // arrive in AL unchanged.
                          ecla::fossil_send(0xFF);
                          return done();
                      },
                      {0x6088},
                      {{0x01, 0xFF, {}}},
                      "done"},
        OperationCase{
            "receive_nothing_waiting", [] { return text(ecla::fossil_receive()); }, {0x6088}, {{0x03}}, "none"},
        OperationCase{"receive_nothing_waiting_other_bits_set",
                      [] { return text(ecla::fossil_receive()); },
                      {0xFEFF},
                      {{0x03}},
                      "none"},
        OperationCase{"receive_waiting",
                      [] { return text(ecla::fossil_receive()); },
                      {0x0100, 0x0041},
                      {{0x03}, {0x02}},
                      "byte 41h"},
        OperationCase{"receive_waiting_nul",
                      [] { return text(ecla::fossil_receive()); },
                      {0x6188, 0x0000},
                      {{0x03}, {0x02}},
                      "byte 0h"},
        OperationCase{"carrier_set", [] { return text(ecla::fossil_carrier()); }, {0x0080}, {{0x03}}, "true"},
        OperationCase{"carrier_clear", [] { return text(ecla::fossil_carrier()); }, {0xFF7F}, {{0x03}}, "false"},
        OperationCase{
            "input_waiting_set", [] { return text(ecla::fossil_input_waiting()); }, {0x0100}, {{0x03}}, "true"},
        OperationCase{
            "input_waiting_clear", [] { return text(ecla::fossil_input_waiting()); }, {0xFEFF}, {{0x03}}, "false"},
        OperationCase{
            "init_signature", [] { return text(ecla::fossil_init()); }, {0x1954}, {{0x04, {}, 0x0000}}, "true"},
        OperationCase{"init_zero", [] { return text(ecla::fossil_init()); }, {0x0000}, {{0x04, {}, 0x0000}}, "false"},
        OperationCase{"init_ffff", [] { return text(ecla::fossil_init()); }, {0xFFFF}, {{0x04, {}, 0x0000}}, "false"},
        OperationCase{
            "init_bytes_swapped", [] { return text(ecla::fossil_init()); }, {0x5419}, {{0x04, {}, 0x0000}}, "false"},
        OperationCase{
            "init_near_miss", [] { return text(ecla::fossil_init()); }, {0x1955}, {{0x04, {}, 0x0000}}, "false"},
        OperationCase{"deinit",
                      [] {
                          ecla::fossil_deinit();
                          return done();
                      },
                      {},
                      {{0x05}},
                      "done"},
        OperationCase{"flush_output",
                      [] {
                          ecla::fossil_flush_output();
                          return done();
                      },
                      {},
                      {{0x08}},
                      "done"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FossilLayer, ReselectingDeinitialisesTheOldPortThenInitialisesTheNew)
{
    // One answer per call in order: deinit gets 0, init gets the signature. The deinit has to come
    // before the port changes, since it addresses whatever fossil_port holds at that moment;
    // afterwards it would close the new port and leave the old one open.
    answers = {0x0000, 0x1954};
    ecla::fossil_deinit();
    ecla::fossil_port = 1;
    EXPECT_TRUE(ecla::fossil_init());
    ASSERT_EQ(calls.size(), 2u) << trace();
    EXPECT_EQ(calls[0].ah, 0x05);
    EXPECT_EQ(calls[0].dx, 0);
    EXPECT_EQ(calls[1].ah, 0x04);
    EXPECT_EQ(calls[1].dx, 1);
    EXPECT_EQ(calls[1].bx, 0);
}

} // namespace
