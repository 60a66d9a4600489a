#pragma once

#include <cstddef>
#include <cstdint>

namespace pc {

// The connector of a COM port: what the host plugs in as the caller's line.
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
    // True when a loss of carrier makes poll_fd() readable (a hang-up), so no timer has to look.
    virtual bool carrier_shows_on_poll_fd() const { return false; }
    // True while the line leaves the caller's input unread until the caller takes what the line
    // owes them (protocol answers): a wait then waits on output_fd() for room, not on poll_fd().
    virtual bool input_held() { return false; }
    virtual int output_fd() const { return -1; }
};

// How many times the calling thread has slept on descriptors (the main line's event wait, the
// serial device thread's poll): a line whose descriptor was found empty need not ask the kernel
// again before its reader has slept and been woken since.
inline thread_local std::uint64_t t_descriptor_sleeps = 0;
inline void note_descriptor_sleep() { ++t_descriptor_sleeps; }

} // namespace pc
