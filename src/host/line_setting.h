#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

enum class LineKind { none, listen, stdio, fd, serial, pty };

// An ECLA_COMn value taken apart:
// none | listen:[HOST:]PORT[,raw] | stdio[,telnet] | fd:N[,telnet] | serial:PATH | pty, each with
// an optional ",pace".
struct LineSetting {
    LineKind kind = LineKind::none;
    std::string host;        // listen: empty for every IPv4 address; IPv6 may be written [ADDR]
    std::uint16_t port = 0;  // listen: 0 lets the system choose
    int fd = -1;             // fd
    std::string path;        // serial
    bool telnet = false;     // listen unless ",raw"; stdio and fd with ",telnet"
    bool pace = false;       // ",pace": the UART emulation paces the line at its divisor's rate
};

// Parses `value`; on a bad one gives nothing and the reason in `error`.
std::optional<LineSetting> parse_line_setting(std::string_view value, std::string& error);

} // namespace host
