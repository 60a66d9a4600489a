#pragma once

// The resident serial service's interface (INT 14h), as the driver answers it and as a program
// calls it: the FOSSIL functions, their status bits, and the machine's one extension, function
// E0h, which takes over a handle a board left open. Constants only.

#include <cstdint>

namespace pc::SerialService {

inline constexpr std::uint8_t interrupt = 0x14;
inline constexpr std::uint16_t signature = 0x1954; // in AX after a FOSSIL initialise

namespace Function {
inline constexpr std::uint8_t set_speed = 0x00;
inline constexpr std::uint8_t transmit = 0x01;
inline constexpr std::uint8_t receive = 0x02;
inline constexpr std::uint8_t status = 0x03;
inline constexpr std::uint8_t initialise = 0x04;
inline constexpr std::uint8_t deinitialise = 0x05;
inline constexpr std::uint8_t set_dtr = 0x06;
inline constexpr std::uint8_t flush_output = 0x08;
inline constexpr std::uint8_t purge_output = 0x09;
inline constexpr std::uint8_t purge_input = 0x0A;
inline constexpr std::uint8_t transmit_no_wait = 0x0B;
inline constexpr std::uint8_t peek = 0x0C;
inline constexpr std::uint8_t flow_control = 0x0F;
inline constexpr std::uint8_t read_block = 0x18;
inline constexpr std::uint8_t write_block = 0x19;
inline constexpr std::uint8_t driver_info = 0x1B;
// BX: the handle, DX: the port; AL a HandleRequest; AX gives a HandleResult.
inline constexpr std::uint8_t take_over_handle = 0xE0;
} // namespace Function

// Line status (AH of a status call).
namespace LineStatus {
inline constexpr std::uint8_t data_ready = 0x01;
inline constexpr std::uint8_t room = 0x20;  // THRE: the transmit buffer has room
inline constexpr std::uint8_t empty = 0x40; // TSRE: everything has been sent
inline constexpr std::uint8_t timeout = 0x80;
} // namespace LineStatus

// Modem status (AL of a status call).
namespace ModemStatus {
inline constexpr std::uint8_t carrier = 0x80;
inline constexpr std::uint8_t dsr_cts = 0x30;
inline constexpr std::uint8_t always_set = 0x08; // a FOSSIL sets it in every answer
} // namespace ModemStatus

namespace HandleRequest {
inline constexpr std::uint8_t plain = 0;             // the caller's bytes as they are
inline constexpr std::uint8_t telnet = 1;            // the caller speaks telnet on it
inline constexpr std::uint8_t ask_for_port_line = 2; // only asks whether the port has a line plugged in
inline constexpr std::uint8_t standard_io = 3;       // the program's standard input and output (BX unused)
} // namespace HandleRequest

namespace HandleResult {
inline constexpr std::uint16_t plugged_in = 0;       // the handle is the port's line from now on
inline constexpr std::uint16_t port_has_line = 1;    // the port keeps the line the machine was given for it
inline constexpr std::uint16_t unusable = 2;         // the handle is not an open connection
inline constexpr std::uint16_t no_service = 3;       // no such port, or the machine cannot take over handles
inline constexpr std::uint16_t port_has_no_line = 4; // asked only: the port has no line plugged in
} // namespace HandleResult

} // namespace pc::SerialService
