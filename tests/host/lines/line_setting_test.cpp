/*
 * Checks that a line setting such as "listen:2323,raw" is parsed into the right fields or refused
 * with a message that explains why. A table of SettingCase rows feeds one parameterised test: a
 * valid row is compared field by field, an invalid one by its message alone. The other tests ask
 * which kinds of line count as handed over by a board, and look at two cases in which open_line
 * returns no line: one is a normal result, the other an error. No test here opens a real
 * connection, so rows can name hosts, devices and sockets that do not exist.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

#include "host/lines/line_setting.h"
#include "host/lines/open_line.h"

namespace {

using host::LineKind;

// One row of the table, filled by position. The defaults from kind down are what a plain setting
// gives, so a row stops at the last field that differs: "fd:3" needs only the kind, an empty host,
// port 0 and descriptor 3. Adding or moving a field shifts the meaning of the values in the rows
// below.
struct SettingCase {
    const char* name;
    const char* value;
    bool valid;
    LineKind kind = LineKind::none;
    const char* host = "";
    int port = 0;
    // A setting without a descriptor must parse to -1, because 0 is a real descriptor, as the
    // "fd:0,telnet,pace" row shows.
    int fd = -1;
    const char* path = "";
    bool telnet = false;
    bool pace = false;
    const char* error = ""; // for an invalid value: part of the message
    // This and charset stand after error, so a valid row that sets either must first pass "" for
    // error, as serial_del does.
    bool del = false;
    host::Charset charset = host::Charset::cp437;
};

// GoogleTest finds this operator through the namespace of SettingCase and prints a failing row
// with it, showing the setting as text instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const SettingCase& c)
{
    return os << c.name << ": \"" << c.value << "\"" << (c.valid ? "" : " (invalid)");
}

class LineSettingTable : public testing::TestWithParam<SettingCase> {};

TEST_P(LineSettingTable, Parses)
{
    const SettingCase& c = GetParam();
    std::string error;
    const std::optional<host::LineSetting> parsed = host::parse_line_setting(c.value, error);
    // A refused value has no fields to compare, so this branch looks at the message and returns.
    // The row's error is a fragment, such as "bad address", which leaves the rest of the wording
    // free to change.
    if (!c.valid) {
        ASSERT_FALSE(parsed);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(error.find(c.value), std::string::npos) << "the message names the value: " << error;
        return;
    }
    // The fields are read through the optional below, which is undefined when it is empty, so the
    // test has to stop here if parsing failed.
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->fd, c.fd);
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->telnet, c.telnet);
    EXPECT_EQ(parsed->pace, c.pace);
    EXPECT_EQ(parsed->del, c.del);
    EXPECT_EQ(parsed->charset, c.charset);
}

// The valid rows fix the defaults of each kind. A listen line speaks telnet and has the charset
// utf8_if_terminal_says until raw or a charset option changes that; the other kinds start without
// telnet and in cp437. Options apply from left to right, so "stdio,utf8=auto,cp437" ends as cp437.
// Ports end at 65535, and 0 is accepted for listen but refused for connect. Brackets around an
// IPv6 address are dropped from host, and a connect address that is a path keeps its colon:
// "/tmp/a:1" has no port.
const SettingCase setting_cases[] = {
    {"none", "none", true, LineKind::none},
    {"none_paced", "none,pace", true, LineKind::none, "", 0, -1, "", false, true},
    {"listen_port", "listen:23", true, LineKind::listen, "", 23, -1, "", true, false, "", false,
     host::Charset::utf8_if_terminal_says},
    {"listen_empty_host", "listen::2323", true, LineKind::listen, "", 2323, -1, "", true, false, "", false,
     host::Charset::utf8_if_terminal_says},
    {"listen_host_port", "listen:127.0.0.1:2323", true, LineKind::listen, "127.0.0.1", 2323, -1, "", true, false, "",
     false, host::Charset::utf8_if_terminal_says},
    {"listen_raw", "listen:2323,raw", true, LineKind::listen, "", 2323, -1, "", false, false, "", false,
     host::Charset::utf8_if_terminal_says},
    {"listen_cp437", "listen:2323,cp437", true, LineKind::listen, "", 2323, -1, "", true},
    {"stdio_auto_cp437_last_counts", "stdio,utf8=auto,cp437", true, LineKind::stdio},
    {"listen_raw_paced", "listen:localhost:65535,pace,raw", true, LineKind::listen, "localhost", 65535, -1, "", false,
     true, "", false, host::Charset::utf8_if_terminal_says},
    {"listen_ipv6", "listen:[::1]:23", true, LineKind::listen, "::1", 23, -1, "", true, false, "", false,
     host::Charset::utf8_if_terminal_says},
    {"listen_any_port", "listen:0", true, LineKind::listen, "", 0, -1, "", true, false, "", false,
     host::Charset::utf8_if_terminal_says},
    {"connect_tcp", "connect:127.0.0.1:2323", true, LineKind::connect, "127.0.0.1", 2323},
    {"connect_host_name", "connect:localhost:1", true, LineKind::connect, "localhost", 1},
    {"connect_ipv6", "connect:[::1]:65535", true, LineKind::connect, "::1", 65535},
    {"connect_tcp_telnet_options", "connect:bbs.example:23,telnet,utf8=auto,del,pace", true, LineKind::connect,
     "bbs.example", 23, -1, "", true, true, "", true, host::Charset::utf8_if_terminal_says},
    {"connect_unix", "connect:/run/bbs/door.sock", true, LineKind::connect, "", 0, -1, "/run/bbs/door.sock"},
    {"connect_unix_relative", "connect:./node1.sock,utf8", true, LineKind::connect, "", 0, -1, "./node1.sock", false,
     false, "", false, host::Charset::utf8},
    {"connect_unix_colon_in_path", "connect:/tmp/a:1", true, LineKind::connect, "", 0, -1, "/tmp/a:1"},
    {"stdio", "stdio", true, LineKind::stdio},
    {"stdio_telnet", "stdio,telnet", true, LineKind::stdio, "", 0, -1, "", true},
    {"fd", "fd:3", true, LineKind::fd, "", 0, 3},
    {"fd_telnet_paced", "fd:0,telnet,pace", true, LineKind::fd, "", 0, 0, "", true, true},
    {"serial", "serial:/dev/ttyS0", true, LineKind::serial, "", 0, -1, "/dev/ttyS0"},
    {"serial_paced", "serial:/dev/ttyUSB0,pace", true, LineKind::serial, "", 0, -1, "/dev/ttyUSB0", false, true},
    {"pty", "pty", true, LineKind::pty},
    {"raw_del_utf8", "listen:23,raw,del,utf8", true, LineKind::listen, "", 23, -1, "", false, false, "", true,
     host::Charset::utf8},
    {"stdio_utf8", "stdio,utf8", true, LineKind::stdio, "", 0, -1, "", false, false, "", false, host::Charset::utf8},
    {"serial_del", "serial:/dev/ttyS1,del", true, LineKind::serial, "", 0, -1, "/dev/ttyS1", false, false, "", true},
    {"listen_utf8_auto", "listen:23,utf8=auto", true, LineKind::listen, "", 23, -1, "", true, false, "", false,
     host::Charset::utf8_if_terminal_says},
    {"fd_utf8_auto_before_telnet", "fd:3,utf8=auto,telnet", true, LineKind::fd, "", 0, 3, "", true, false, "", false,
     host::Charset::utf8_if_terminal_says},
    {"raw_utf8_auto", "listen:23,raw,utf8=auto", true, LineKind::listen, "", 23, -1, "", false, false, "", false,
     host::Charset::utf8_if_terminal_says},
    {"pty_utf8_auto", "pty,utf8=auto", true, LineKind::pty, "", 0, -1, "", false, false, "", false,
     host::Charset::utf8_if_terminal_says},
    {"serial_utf8_auto", "serial:/dev/ttyS0,utf8=auto", true, LineKind::serial, "", 0, -1, "/dev/ttyS0", false, false,
     "", false, host::Charset::utf8_if_terminal_says},
    {"utf8_other_value", "pty,utf8=yes", false, LineKind::none, "", 0, -1, "", false, false, "option \"utf8=yes\""},
    {"empty", "", false, LineKind::none, "", 0, -1, "", false, false, "unknown line"},
    {"unknown_kind", "modem:1", false, LineKind::none, "", 0, -1, "", false, false, "unknown line"},
    {"listen_without_port", "listen:", false, LineKind::none, "", 0, -1, "", false, false, "bad address"},
    {"listen_port_too_big", "listen:65536", false, LineKind::none, "", 0, -1, "", false, false, "bad address"},
    {"listen_port_not_a_number", "listen:host:telnet", false, LineKind::none, "", 0, -1, "", false, false,
     "bad address"},
    {"listen_ipv6_unclosed", "listen:[::1:23", false, LineKind::none, "", 0, -1, "", false, false, "bad address"},
    {"listen_telnet_option", "listen:23,telnet", false, LineKind::none, "", 0, -1, "", false, false,
     "option \"telnet\""},
    {"connect_without_address", "connect:", false, LineKind::none, "", 0, -1, "", false, false, "bad address"},
    {"connect_without_host", "connect::23", false, LineKind::none, "", 0, -1, "", false, false, "bad address"},
    {"connect_without_port", "connect:localhost", false, LineKind::none, "", 0, -1, "", false, false, "bad address"},
    {"connect_port_zero", "connect:127.0.0.1:0", false, LineKind::none, "", 0, -1, "", false, false, "bad address"},
    {"connect_port_too_big", "connect:127.0.0.1:65536", false, LineKind::none, "", 0, -1, "", false, false,
     "bad address"},
    {"connect_ipv6_without_brackets", "connect:::1:23", false, LineKind::none, "", 0, -1, "", false, false,
     "bad address"},
    {"connect_raw_option", "connect:127.0.0.1:23,raw", false, LineKind::none, "", 0, -1, "", false, false,
     "option \"raw\""},
    {"connect_utf8_auto_without_telnet", "connect:/tmp/door.sock,utf8=auto", true, LineKind::connect, "", 0, -1,
     "/tmp/door.sock", false, false, "", false, host::Charset::utf8_if_terminal_says},
    {"fd_negative", "fd:-1", false, LineKind::none, "", 0, -1, "", false, false, "bad descriptor"},
    {"fd_missing", "fd:", false, LineKind::none, "", 0, -1, "", false, false, "bad descriptor"},
    {"fd_huge", "fd:99999999999", false, LineKind::none, "", 0, -1, "", false, false, "bad descriptor"},
    {"serial_without_path", "serial:", false, LineKind::none, "", 0, -1, "", false, false, "no device"},
    {"serial_raw_option", "serial:/dev/ttyS0,raw", false, LineKind::none, "", 0, -1, "", false, false,
     "option \"raw\""},
    {"stdio_with_address", "stdio:1", false, LineKind::none, "", 0, -1, "", false, false, "takes no address"},
    {"unknown_option", "pty,fast", false, LineKind::none, "", 0, -1, "", false, false, "option \"fast\""},
    {"trailing_comma", "pty,", false, LineKind::none, "", 0, -1, "", false, false, "option \"\""},
};

// The row's name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores; GoogleTest rejects a duplicate or another character.
INSTANTIATE_TEST_SUITE_P(Cases, LineSettingTable, testing::ValuesIn(setting_cases),
                         [](const testing::TestParamInfo<SettingCase>& info) { return std::string(info.param.name); });

// Only a connection the door opened itself for its caller (listen:, serial:, pty) is one it owns;
// stdio, fd: and connect: are a board's.
TEST(LineKinds, ConnectionsABoardMadeAreHandedOver)
{
    // A new LineKind needs a pair here, since the loop checks just the kinds that are listed.
    const std::pair<LineKind, bool> kinds[] = {
        {LineKind::none, false}, {LineKind::listen, false}, {LineKind::connect, true}, {LineKind::stdio, true},
        {LineKind::fd, true},    {LineKind::serial, false}, {LineKind::pty, false}};
    // The kind's number is added to the message because the same expectation runs for the whole
    // list and would not otherwise tell which pair failed.
    for (const auto& [kind, handed_over] : kinds)
        EXPECT_EQ(host::handed_over_by_board(kind), handed_over) << static_cast<int>(kind);
}

TEST(OpenLine, NoneGivesNoLineAndNoError)
{
    // The text left in error shows that open_line clears it. That matters because "none" and a
    // failure both return a null line, and a caller can tell them apart only by whether error is
    // empty.
    std::string error = "left over";
    EXPECT_EQ(host::open_line("none", error), nullptr);
    EXPECT_EQ(error, "");
}

TEST(OpenLine, BadValueGivesNoLineAndTheReason)
{
    std::string error;
    EXPECT_EQ(host::open_line("listen:http", error), nullptr);
    // The whole message is compared here, unlike in the table, so a change to its wording or to
    // the port range it states must be made in this line too.
    EXPECT_EQ(error, "bad address in \"listen:http\": give listen:[HOST:]PORT with a port from 0 to 65535");
}

} // namespace
