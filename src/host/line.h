#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace host {

// What is plugged into one COM port of the emulated PC: a caller's connection.
class Line {
public:
    virtual ~Line() = default;
    // Up to `max` bytes the caller has sent; never blocks, 0 when none.
    virtual std::size_t read(std::uint8_t* buffer, std::size_t max) = 0;
    // True when read() would give at least one byte now.
    virtual bool input_waiting() = 0;
    // Sends the bytes; returns when the line has taken them (at once when the carrier is gone).
    virtual void write(const std::uint8_t* data, std::size_t size) = 0;
    // Returns when everything written has left the program.
    virtual void flush() {}
    virtual bool carrier() = 0;
    virtual void set_speed(std::uint32_t /*bits_per_second*/) {}
    virtual void set_dtr(bool /*on*/) {}
    virtual void set_rts(bool /*on*/) {}
    // A descriptor that becomes readable when input arrives or the carrier drops, or -1.
    virtual int poll_fd() const { return -1; }
};

// Opens the line an ECLA_COMn value names ("none" gives no line: nullptr and no error).
// On failure gives nullptr and the message in `error`, without the variable's name in front.
// listen and pty wait here for their caller; `name` (the variable's name) starts the line they
// print on standard error about it.
std::shared_ptr<Line> open_line(std::string_view spec, std::string& error, std::string_view name = "ecla");

} // namespace host
