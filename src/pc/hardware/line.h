#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pc {

// How a line's write waits for the peer to take output, on the thread it runs on. A thread that
// has a wait of its own (the machine's main line, whose wait serves the sysop's console and the
// termination request meanwhile) sets one; every other thread polls.
class LineOutputWait {
public:
    virtual ~LineOutputWait() = default;
    // Returns as poll(2) does: the number of `fds` ready, 0 when none (the wait may end before
    // `milliseconds` have passed), -1 on an error.
    virtual int wait(pollfd* fds, nfds_t count, int milliseconds) = 0;
};
inline thread_local LineOutputWait* t_line_output_wait = nullptr;
inline int wait_for_line_output(pollfd* fds, nfds_t count, int milliseconds)
{
    return t_line_output_wait ? t_line_output_wait->wait(fds, count, milliseconds) : ::poll(fds, count, milliseconds);
}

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
    // What the line found out about the caller's terminal, for the call log ("" when nothing).
    virtual std::string terminal_note() const { return {}; }
};

// What the calling thread's last sleep on descriptors (the main line's event wait, the serial
// device thread's poll) showed: a line whose descriptor was found empty need not ask the kernel
// again before its reader has slept since, unless that sleep watched the descriptor and it
// showed nothing.
struct DescriptorSleeps {
    static constexpr std::size_t quiet_capacity = 8;
    std::uint64_t count = 0;                 // sleeps so far
    std::array<int, quiet_capacity> quiet{}; // descriptors the last one watched, which showed nothing
    std::size_t quiet_count = 0;
    std::chrono::steady_clock::time_point woke{}; // when it ended

    bool quiet_at_last(int fd) const
    {
        for (std::size_t i = 0; i < quiet_count; ++i)
            if (quiet[i] == fd) return true;
        return false;
    }
};
inline thread_local DescriptorSleeps t_descriptor_sleeps;

// After a sleep on `fds` (their revents as the poll left them; none when it was not a poll).
inline void note_descriptor_sleep(const pollfd* fds = nullptr, std::size_t count = 0, bool polled = false)
{
    DescriptorSleeps& s = t_descriptor_sleeps;
    ++s.count;
    s.woke = std::chrono::steady_clock::now();
    s.quiet_count = 0;
    if (!polled) return;
    for (std::size_t i = 0; i < count && s.quiet_count < DescriptorSleeps::quiet_capacity; ++i)
        if (fds[i].fd >= 0 && fds[i].revents == 0) s.quiet[s.quiet_count++] = fds[i].fd;
}

} // namespace pc
