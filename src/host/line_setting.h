#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

enum class LineKind { none, listen, stdio, fd, serial, pty };

// The character set the caller's terminal speaks.
enum class Charset { cp437, utf8, utf8_if_terminal_says };

// An ECLA_COMn value taken apart:
// none | listen:[HOST:]PORT[,raw] | stdio[,telnet] | fd:N[,telnet] | serial:PATH | pty, each with
// optional ",pace", ",del" and ",utf8"; telnet lines also take ",utf8=auto".
struct LineSetting {
    LineKind kind = LineKind::none;
    std::string host;                 // listen: empty for every IPv4 address; IPv6 may be written [ADDR]
    std::uint16_t port = 0;           // listen: 0 lets the system choose
    int fd = -1;                      // fd
    std::string path;                 // serial
    bool telnet = false;              // listen unless ",raw"; stdio and fd with ",telnet"
    bool pace = false;                // ",pace": the UART emulation paces the line at its divisor's rate
    bool del = false;                 // ",del": the caller's DEL stays DEL instead of arriving as BS
    Charset charset = Charset::cp437; // ",utf8"; ",utf8=auto" asks a telnet client its terminal type
};

// Parses `value`; on a bad one gives nothing and the reason in `error`.
std::optional<LineSetting> parse_line_setting(std::string_view value, std::string& error);

} // namespace host
