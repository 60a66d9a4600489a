#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/lines/connection.h"
#include "host/lines/line.h"

namespace host {

class TelnetCore;

enum class Protocol { raw, telnet };

// How an FdLine is wired up.
struct FdLineSetup {
    int in_fd = -1;
    int out_fd = -1;       // the same as in_fd for a two-way descriptor
    bool close_fds = true; // the line owns the descriptors and closes them when it goes
    Protocol protocol = Protocol::raw;
    bool ask_terminal_type = false; // telnet: ask the client its terminal type
    bool negotiate = true;          // telnet: open with the door's own negotiation (not on a handed-over one)
    // A serial device: set_speed and flush act on its termios; carrier follows DCD when the
    // device has modem lines, and the connection otherwise.
    bool serial = false;
    std::optional<termios> restore_tty;       // given back to in_fd when the line goes
    std::vector<TunedSocket> restore_sockets; // options given back when the line goes
    // The time a stalled reader is measured in; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// A caller's line over descriptors: a socket, pipe, tty, pseudo-terminal master or serial device.
// The connection's carrier is present until the peer closes, resets or hangs up (or, in telnet,
// abuses the protocol); it never comes back. Memory stays bounded: the line takes no more input
// from the kernel while its typed-byte buffer is full or its protocol answers cannot be sent.
// A peer that takes no byte of output for stall_limit has lost the call. Once the door is asked to
// end, a line that takes nothing within ending_grace gets no more output (what is written is
// dropped), and its carrier stays: the door ends because it was asked to, not for a hang-up.
// No write blocks in the kernel: the output descriptor is made non-blocking while the line has it,
// and a write waits for room in the calling thread's wait for line output (pc::wait_for_line_output).
// Thread-safe: read and write may come from different threads, and read never waits for write.
class FdLine final : public Line {
public:
    explicit FdLine(FdLineSetup setup);
    ~FdLine() override;
    FdLine(const FdLine&) = delete;
    FdLine& operator=(const FdLine&) = delete;

    std::size_t read(std::uint8_t* buffer, std::size_t max) override;
    bool input_waiting() override;
    void write(const std::uint8_t* data, std::size_t size) override;
    void flush() override;
    bool carrier() override;
    void set_speed(std::uint32_t bits_per_second) override;
    void set_dtr(bool on) override;
    void set_rts(bool on) override;
    int poll_fd() const override { return m_in; }
    bool carrier_shows_on_poll_fd() const override { return !m_modem_lines; }
    bool input_held() override;
    int output_fd() const override { return m_out; }
    // True while a write waits for the peer to take output.
    bool output_waiting() const { return m_stalled_since.load() != no_stall; }

    // Telnet: the terminal type the client reported ("" when it refused), nothing before its
    // answer (or on a line that did not ask); reads what the client has sent, never waits.
    std::optional<std::string> terminal_type();

    static constexpr std::size_t typed_capacity = 4096; // typed bytes held for the door
    static constexpr std::size_t answer_limit = 16384;  // protocol answers held while the peer does not read
    static constexpr std::chrono::minutes stall_limit{2};
    // How long a write still waits for room once the door is asked to end.
    static constexpr std::chrono::milliseconds ending_grace{50};

private:
    void pump_input();                                           // with m_in_lock held
    void note_drained(std::chrono::steady_clock::time_point at); // with m_in_lock held
    void send_answers_without_waiting();                         // with m_in_lock held
    void send_all(std::string& bytes); // with m_out_lock held; waits until the kernel took them (or gives up)
    std::size_t send_some(const char* bytes, std::size_t size, bool& would_block);
    void hang_up();
    bool modem_carrier() const;
    void set_modem_line(int line, bool on);
    std::chrono::steady_clock::time_point now() const;
    bool stalled_too_long();

    int m_in;
    int m_out;
    bool m_close_fds;
    bool m_in_socket;
    bool m_out_socket;
    bool m_in_tcp;
    bool m_serial;
    bool m_modem_lines = false;
    std::optional<termios> m_restore_tty;
    int m_restore_out_flags = -1; // the output descriptor's file status flags, given back when the line goes
    std::vector<TunedSocket> m_restore_sockets;
    std::atomic<bool> m_connected{true};
    bool m_output_given_up = false; // with m_out_lock held: the door is ending and the peer took nothing
    std::function<std::chrono::steady_clock::time_point()> m_clock;
    static constexpr std::int64_t no_stall = INT64_MIN;
    std::atomic<std::int64_t> m_stalled_since{no_stall}; // clock ticks since the last byte taken while output waits
    int m_wake_writer = -1; // an eventfd: a waiting write looks again (the call was lost meanwhile)

    std::mutex m_in_lock; // m_typed, m_typed_start; reading from m_in
    std::string m_typed;
    std::size_t m_typed_start = 0;
    // Looks at the carrier, without a read between, after which the kernel is asked again anyway.
    static constexpr int looks_before_hangup_check = 64;
    int m_looks_without_read = 0; // carrier() looks since bytes were last taken
    // The kernel held nothing more when the descriptor was last read: by which thread, when, and
    // at which of its sleeps (pc::t_descriptor_sleeps).
    bool m_drained = false;
    std::chrono::steady_clock::time_point m_drained_at{};
    std::uint64_t m_drained_sleeps = 0;
    std::thread::id m_drained_thread;
    static constexpr std::chrono::milliseconds drained_recheck{1};

    std::mutex m_core_lock; // m_telnet
    std::unique_ptr<TelnetCore> m_telnet;

    std::mutex m_out_lock; // m_unsent; writing to m_out
    std::string m_unsent;

    std::mutex m_tty_lock; // termios changes
};

} // namespace host
