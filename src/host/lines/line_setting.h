#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

enum class LineKind { none, listen, connect, stdio, fd, serial, pty };

// True for a line that is a connection someone else made for the caller and handed to the door
// (stdio, fd:, connect: to a board's socket), false for one the door opens for the sysop and
// waits on itself (listen:, serial:, pty) and for none. The door writes nothing of its own into a
// handed-over connection, and the terminal it was started from is not taken for the sysop's.
bool handed_over_by_board(LineKind kind);

// The character set the caller's terminal speaks.
// utf8_if_terminal_says: asked, of the terminal itself and of a telnet client's terminal type.
enum class Charset { cp437, utf8, utf8_if_terminal_says };

// An ECLA_COMn value taken apart:
// none | listen:[HOST:]PORT[,raw] | connect:HOST:PORT[,telnet] | connect:PATH[,telnet] |
// stdio[,telnet] | fd:N[,telnet] | serial:PATH | pty, each with optional ",pace", ",del" and one
// of ",utf8", ",utf8=auto" and ",cp437" (a listen line's default is ",utf8=auto", every other
// line's ",cp437"). A connect: address holding "/" is the path of a Unix stream socket.
struct LineSetting {
    LineKind kind = LineKind::none;
    std::string host;                 // listen: empty for every IPv4 address; IPv6 may be written [ADDR]; connect
    std::uint16_t port = 0;           // listen: 0 lets the system choose; connect: 1 to 65535
    int fd = -1;                      // fd
    std::string path;                 // serial; connect to a Unix socket
    bool telnet = false;              // listen unless ",raw"; stdio, fd and connect with ",telnet"
    bool pace = false;                // ",pace": the UART emulation paces the line at its divisor's rate
    bool del = false;                 // ",del": the caller's DEL stays DEL instead of arriving as BS
    Charset charset = Charset::cp437; // ",utf8"; ",utf8=auto" asks the terminal (and a telnet client its type)
};

// Parses `value`; on a bad one gives nothing and the reason in `error`.
std::optional<LineSetting> parse_line_setting(std::string_view value, std::string& error);

} // namespace host
