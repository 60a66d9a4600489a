/*
 * Feeds byte streams to host::TelnetCore without a socket and checks three results: the data bytes
 * appended to the caller's string, the protocol answers queued in the core, and whether the call
 * has ended. A core that negotiates has its opening offers queued as soon as it is constructed, so
 * a test first drains them with take_output(); what output() shows afterwards was caused by the
 * test's own input. Most cases are table rows, run by one parameterised body for the general
 * protocol and another for the terminal type. The remaining tests cover sending, a core that makes
 * no offers, and random input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "host/lines/telnet_core.h"

using namespace std::string_literals;

namespace {

// Expected and actual bytes both go through here, so a failure message shows control bytes as
// text. The backslash is escaped as well, which keeps the result unambiguous: the byte 0x0d prints
// as \x0d, while a real backslash followed by x0d prints as \x5cx0d.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable must be unsigned: where char is signed, 0xff would be negative and c >> 4
    // would index before the digit table.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// clang-format off
const std::string opening = "\xff\xfb\x01"  // WILL ECHO
                            "\xff\xfb\x03"  // WILL SUPPRESS-GO-AHEAD
                            "\xff\xfd\x03"  // DO SUPPRESS-GO-AHEAD
                            "\xff\xfb\x00"  // WILL BINARY
                            "\xff\xfd\x00"s; // DO BINARY

// clang-format on
std::string long_subnegotiation(std::size_t length) { return "\xff\xfa\x18"s + std::string(length, 'x') + "\xff\xf0"; }

// Cuts the bytes into reads of `size`, the last one holding the rest; `size` must not be 0 or the
// loop would never advance. The 40009-byte row cut at 1000 gives 41 reads, and the last holds 9
// bytes: four of the filler, the two that close the subnegotiation, then Z, CR and LF.
std::vector<std::string> pieces(const std::string& bytes, std::size_t size)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < bytes.size(); i += size) out.push_back(bytes.substr(i, size));
    return out;
}

// One row of the table. Literals that contain a NUL need the s suffix, since a plain literal would
// end at that byte. Some are split in two, as in "\xff" "b", because a hex escape swallows each
// hex digit that follows it and would otherwise take the b as well.
struct TelnetCase {
    const char* name;
    std::vector<std::string> reads; // what the peer sends, one entry per read
    std::string typed;              // what the door gets
    std::string answer;             // what goes back on the wire after the opening negotiation
    // The default lets rows in which the call survives leave this out.
    bool ended = false;
};

// GoogleTest uses this to print the parameter of a failing row.
std::ostream& operator<<(std::ostream& os, const TelnetCase& c)
{
    // Some reads are over 16000 bytes long, so just the first 40 bytes of the first one are
    // printed. front() requires that a row has at least one read.
    os << c.name << ": " << c.reads.size() << " reads, first \"" << hex(c.reads.front().substr(0, 40)) << "\"";
    return os << " -> typed \"" << hex(c.typed) << "\", answer \"" << hex(c.answer) << "\""
              << (c.ended ? ", ended" : "");
}

class TelnetCoreTable : public testing::TestWithParam<TelnetCase> {};

TEST_P(TelnetCoreTable, TypedBytesAnswersAndCarrier)
{
    const TelnetCase& c = GetParam();
    host::TelnetCore core;
    // This check also empties the queue. Without it the opening bytes would still stand in front
    // of the answers compared below.
    ASSERT_EQ(hex(core.take_output()), hex(opening));
    std::string typed;
    // The same core and the same string serve all reads of a row, so a sequence cut between two
    // reads has to be carried over inside the core. With "a\xff" and then "\xff" "b", the first
    // 0xff cannot be judged until the second read arrives, and the string ends up as a, 0xff, b.
    for (const std::string& r : c.reads) core.receive(reinterpret_cast<const std::uint8_t*>(r.data()), r.size(), typed);
    EXPECT_EQ(hex(typed), hex(c.typed));
    EXPECT_EQ(hex(core.output()), hex(c.answer));
    // In rows that end the call, data received before the fatal sequence still counts and data
    // after it does not: "a", an over-long subnegotiation and "Z" leave just "a" typed.
    EXPECT_EQ(core.ended(), c.ended);
}

// clang-format off
const TelnetCase telnet_cases[] = {
    {"plain_text", {"hello"}, "hello", ""},
    {"doubled_ff_is_one_data_byte", {"a\xff\xff" "b"}, "a\xff" "b", ""},
    {"doubled_ff_split_across_reads", {"a\xff", "\xff" "b"}, "a\xff" "b", ""},
    {"cr_lf_passes_as_sent", {"x\r\ny"}, "x\r\ny", ""},
    {"cr_nul_passes_as_sent", {"x\r\0y"s}, "x\r\0y"s, ""},
    {"lone_cr_is_cr", {"x\ry"}, "x\ry", ""},
    {"cr_at_end_of_read_is_given_at_once", {"abc\r"}, "abc\r", ""},
    {"cr_lf_split_across_reads", {"x\r", "\ny"}, "x\r\ny", ""},
    {"cr_nul_split_across_reads", {"x\r", "\0y"s}, "x\r\0y"s, ""},
    {"cr_cr_lf_passes_as_sent", {"\r\r\n"}, "\r\r\n", ""},
    {"lf_alone_stays", {"a\nb"}, "a\nb", ""},
    {"cr_nul_in_binary_mode", {"\xff\xfb\x00\xff\xfd\x00"s, "x\r\0y\r\n"s}, "x\r\0y\r\n"s, ""},
    {"commands_are_stripped", {"a\xff\xf1" "b\xff\xf6" "c\xff\xf9" "d\xff\xf4"}, "abcd", ""},
    {"command_split_across_reads", {"ab\xff", "\xf1" "c"}, "abc", ""},
    {"confirmations_get_no_answer", {"\xff\xfd\x01\xff\xfd\x03\xff\xfb\x03\xff\xfd\x00\xff\xfb\x00"s}, "", ""},
    {"refusals_of_our_offers_get_no_answer", {"\xff\xfe\x00\xff\xfc\x00"s}, "", ""},
    {"unknown_do_is_refused", {"\xff\xfd\x18"}, "", "\xff\xfc\x18"},
    {"unknown_will_is_refused", {"\xff\xfb\x1f"}, "", "\xff\xfe\x1f"},
    {"caller_echo_is_refused", {"\xff\xfb\x01"}, "", "\xff\xfe\x01"},
    {"linemode_is_refused", {"\xff\xfb\x22"}, "", "\xff\xfe\x22"},
    {"negotiation_split_across_reads", {"a\xff\xfd", "\x18" "b"}, "ab", "\xff\xfc\x18"},
    {"subnegotiation_is_stripped", {"a\xff\xfa\x18\x00VT100\xff\xf0" "b"s}, "ab", ""},
    {"subnegotiation_split_across_reads", {"a\xff\xfa\x1f\x00"s, "\x50\x00\x18\xff"s, "\xf0" "b"s}, "ab", ""},
    {"subnegotiation_with_escaped_ff_and_enter", {"\xff\xfa\x18" "a\xff\xff\r\n\r\0b\xff\xf0" "c"s}, "c", ""},
    {"subnegotiation_cut_short_by_a_command", {"\xff\xfa\x18" "abc\xff\xf1" "d"}, "d", ""},
    {"longest_subnegotiation_libtelnet_holds", {long_subnegotiation(16384) + "z"}, "z", ""},
    {"over_long_subnegotiation_ends_the_call", {"a" + long_subnegotiation(20000) + "Z"}, "a", "", true},
    {"over_long_subnegotiation_in_many_reads", pieces("a" + long_subnegotiation(40000) + "Z\r\n", 1000), "a", "", true},
    {"endless_subnegotiation_ends_the_call", pieces("\xff\xfa\x18"s + std::string(100000, 'x'), 4096), "", "", true},
    {"nothing_after_the_end_of_a_call", {long_subnegotiation(17000), "typed later"}, "", "", true},
    {"caller_compression_ends_the_call", {"a\xff\xfa\x56\xff\xf0" "xyz"}, "a", "", true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, TelnetCoreTable, testing::ValuesIn(telnet_cases),
                         [](const testing::TestParamInfo<TelnetCase>& info) { return std::string(info.param.name); });

// A connection a board negotiated already: nothing is offered, what the peer asks is answered
// as the door would agree to it, and protocol bytes never reach the door.
TEST(TelnetCore, WithoutNegotiationOnlyAnswersThePeer)
{
    // A request from the peer and the exact bytes expected in reply.
    struct Ask {
        std::string request, answer;
    };
    // clang-format off
    const Ask asks[] = {
        {"\xff\xfd\x01", "\xff\xfb\x01"}, // DO ECHO: WILL ECHO
        {"\xff\xfd\x03", "\xff\xfb\x03"}, // DO SUPPRESS-GO-AHEAD: WILL
        {"\xff\xfb\x03", "\xff\xfd\x03"}, // WILL SUPPRESS-GO-AHEAD: DO
        {"\xff\xfb\x00"s, "\xff\xfd\x00"s}, // WILL BINARY: DO
        {"\xff\xfd\x18", "\xff\xfc\x18"}, // DO TERMINAL-TYPE: WONT
        {"\xff\xfb\x01", "\xff\xfe\x01"}, // WILL ECHO: DONT
    };
    // clang-format on
    for (const Ask& ask : asks) {
        // The first argument alone would add a terminal type request to the opening, as the
        // TelnetTerminalType tests show. The false takes precedence over it: the queue must be
        // empty right after construction.
        host::TelnetCore core(true, false);
        EXPECT_EQ(hex(core.take_output()), "") << "an opening of its own";
        std::string typed;
        // Data on both sides of the request shows that stripping it loses no neighbouring byte.
        const std::string bytes = "a" + ask.request + "b\r\n";
        core.receive(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), typed);
        // The expected text is already in the form hex() produces, with CR and LF spelled out.
        EXPECT_EQ(hex(typed), "ab\\x0d\\x0a") << hex(ask.request);
        // A core that made offers treats DO ECHO as a confirmation and stays silent. This one has
        // offered nothing, so the same bytes are a new request and must be answered with WILL
        // ECHO.
        EXPECT_EQ(hex(core.take_output()), hex(ask.answer)) << hex(ask.request);
        EXPECT_FALSE(core.terminal_type()) << "asked the terminal type";
    }
}

// 0xff introduces a telnet command, so as data it has to be sent twice. The six bytes here become
// eight: both 0xff are doubled, while CR, LF and NUL pass unchanged.
TEST(TelnetCore, SendDoublesDataFfAndNothingElse)
{
    host::TelnetCore core;
    core.take_output();
    const std::string data = "a\xff\r\n\0\xff"s;
    core.send(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    EXPECT_EQ(hex(core.take_output()), hex("a\xff\xff\r\n\0\xff\xff"s));
    // Taking the output must leave nothing behind, or the same bytes would go out twice.
    EXPECT_TRUE(core.output().empty());
}

TEST(TelnetCore, AnEndedCallSendsNothingMore)
{
    host::TelnetCore core;
    core.take_output();
    // A length of 20000 is past the limit: the table shows 16384 still accepted and 17000 ending
    // the call. The DO 0x18 behind it would normally be refused with three bytes, so an empty
    // output proves that parsing stopped.
    const std::string abuse = long_subnegotiation(20000) + "\xff\xfd\x18";
    std::string typed;
    core.receive(reinterpret_cast<const std::uint8_t*>(abuse.data()), abuse.size(), typed);
    ASSERT_TRUE(core.ended());
    const std::string data = "bye";
    // Sending on an ended call must be harmless and queue nothing.
    core.send(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    EXPECT_EQ(hex(core.output()), "");
    EXPECT_EQ(typed, "");
}

// Whatever the caller sends, each read gives the door at most as many bytes as arrived, and the
// answers never outgrow what arrived: the line can bound its buffers by its reads.
TEST(TelnetCore, OutputNeverOutgrowsInputOnHostileBytes)
{
    // 0xff fills three of the 18 places, so about one byte in six starts or continues a command.
    // The rest are command codes, option numbers, line ends and plain letters.
    const std::string alphabet = "\xff\xff\xff\xfa\xf0\xfb\xfc\xfd\xfe\x18\x01\x00\x03\r\n\0ab"s;
    // The fixed seed makes a failure repeatable with the same standard library; the distributions
    // may map the engine's numbers differently in another one.
    std::mt19937 random(1234);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<std::size_t> length(1, 300);
    for (int session = 0; session < 50; ++session) {
        host::TelnetCore core;
        // The 15 bytes of the opening answer nothing the peer sent, so they are left out of the
        // count.
        core.take_output();
        std::size_t received = 0, answered = 0;
        // A session may stop early, because random bytes can end the call; the next one starts
        // with a fresh core.
        for (int read = 0; read < 200 && !core.ended(); ++read) {
            std::string bytes(length(random), '\0');
            for (char& b : bytes) b = alphabet[pick(random)];
            std::string typed;
            core.receive(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), typed);
            received += bytes.size();
            answered += core.take_output().size();
            ASSERT_LE(typed.size(), bytes.size()) << "session " << session << " read " << read;
            // Answers are compared with the running total, not with the single read. If "\xff\xfd"
            // ends one read and "\x18" is the next, that one byte triggers a three-byte refusal,
            // yet three bytes have arrived by then.
            ASSERT_LE(answered, received) << "session " << session << " read " << read;
        }
    }
}

} // namespace

namespace {

// The expected type is an optional because silence and refusal differ: a peer that has agreed but
// not yet named its terminal leaves it unset, while a refusal counts as an answer and sets it.
struct TerminalTypeCase {
    const char* name;
    std::vector<std::string> reads;
    std::optional<std::string> terminal_type;
    std::string answer; // after the opening negotiation and DO TERMINAL-TYPE
};

std::ostream& operator<<(std::ostream& os, const TerminalTypeCase& c) { return os << c.name; }

class TelnetTerminalType : public testing::TestWithParam<TerminalTypeCase> {};

// The exchange has three steps. The core sends DO 0x18 with its opening, the peer agrees with WILL
// 0x18, and the core then requests the name with the six-byte subnegotiation seen in the rows. The
// peer's reply carries the name after a 0 byte.
TEST_P(TelnetTerminalType, AsksAndRemembersTheAnswer)
{
    const TerminalTypeCase& c = GetParam();
    host::TelnetCore core(true);
    ASSERT_EQ(hex(core.take_output()), hex(opening + "\xff\xfd\x18"));
    std::string typed;
    for (const std::string& r : c.reads) core.receive(reinterpret_cast<const std::uint8_t*>(r.data()), r.size(), typed);
    EXPECT_EQ(core.terminal_type(), c.terminal_type);
    EXPECT_EQ(hex(core.output()), hex(c.answer));
    // Each row ends its input with one data byte, k, which must come through alone.
    EXPECT_EQ(hex(typed), "k") << "no protocol byte reaches the door";
}

// The first name received is kept, so xterm after ANSI changes nothing, and a name of 100
// characters is cut to 64. The request for the name goes out once, even when two replies arrive.
INSTANTIATE_TEST_SUITE_P(
    Cases, TelnetTerminalType,
    testing::Values(TerminalTypeCase{"answered",
                                     {"\xff\xfb\x18"s, "\xff\xfa\x18\x00xterm-256color\xff\xf0k"s},
                                     "xterm-256color",
                                     "\xff\xfa\x18\x01\xff\xf0"},
                    TerminalTypeCase{"refused", {"\xff\xfc\x18k"}, ""s, ""},
                    TerminalTypeCase{"not_yet", {"\xff\xfb\x18k"}, std::nullopt, "\xff\xfa\x18\x01\xff\xf0"},
                    TerminalTypeCase{"only_the_first_answer",
                                     {"\xff\xfb\x18\xff\xfa\x18\x00"
                                      "ANSI\xff\xf0"s,
                                      "\xff\xfa\x18\x00xterm\xff\xf0k"s},
                                     "ANSI",
                                     "\xff\xfa\x18\x01\xff\xf0"},
                    TerminalTypeCase{"over_long_name_cut",
                                     {"\xff\xfb\x18\xff\xfa\x18\x00"s + std::string(100, 'v') + "\xff\xf0k"},
                                     std::string(64, 'v'),
                                     "\xff\xfa\x18\x01\xff\xf0"}),
    [](const testing::TestParamInfo<TerminalTypeCase>& info) { return std::string(info.param.name); });

} // namespace
