#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/lines/caller_translation.h"
#include "host/lines/line.h"
#include "host/lines/line_setting.h"

namespace host {

// How a caller's terminal differs from what the door expects.
struct Translation {
    bool del_as_backspace = true;
    Charset charset = Charset::cp437;
    // With Charset::utf8_if_terminal_says: the terminal type once the client has answered ("" when
    // it refused), nothing before; may read the line, never waits. Empty: no terminal type is asked.
    std::function<std::optional<std::string>()> terminal_type;
    // How long the client's answer is awaited from the line's opening.
    std::chrono::milliseconds answer_wait{500};
    // With Charset::utf8_if_terminal_says: how long the terminal's answer to the door's first
    // cursor-position query is awaited (a terminal that does not answer is an ANSI-BBS terminal in
    // code page 437), and then its answers to the probe.
    std::chrono::milliseconds probe_wait{300};
};

// Gives the host up to `milliseconds` or until `fd` is readable: the machine's event wait.
using LineWait = std::function<void(int fd, int milliseconds)>;

// A caller's line as the door expects it, around the connection itself: the caller's keys through
// CallerInput, and on a UTF-8 or VT terminal the door's output through CallerOutput. Thread-safe as
// the line inside it is: reading and writing may come from different threads, and writing never
// reads.
class TranslatingLine final : public Line {
public:
    TranslatingLine(std::shared_ptr<Line> inner, Translation translation);

    std::size_t read(std::uint8_t* buffer, std::size_t max) override;
    bool input_waiting() override;
    void write(const std::uint8_t* data, std::size_t size) override;
    void flush() override { m_inner->flush(); }
    bool carrier() override { return m_inner->carrier(); }
    void set_speed(std::uint32_t bits_per_second) override { m_inner->set_speed(bits_per_second); }
    void set_dtr(bool on) override { m_inner->set_dtr(on); }
    void set_rts(bool on) override { m_inner->set_rts(on); }
    int poll_fd() const override { return m_inner->poll_fd(); }
    bool carrier_shows_on_poll_fd() const override { return m_inner->carrier_shows_on_poll_fd(); }
    bool input_held() override { return m_inner->input_held(); }
    int output_fd() const override { return m_inner->output_fd(); }
    std::string terminal_note() const override;

    // Whether the caller gets UTF-8; nothing while a telnet client's answer or the terminal's is
    // still awaited.
    std::optional<bool> utf8();
    // Asks the terminal (with Charset::utf8_if_terminal_says), waits for its answers and the
    // client's terminal type, each within its bound, through `wait`, and decides how the caller is
    // spoken to: on the main line, before the door writes its first byte. Once per line.
    void settle(const LineWait& wait);

private:
    // Decides the character set once the answers are in or the waits are over; with `wait`, waits
    // for that, reading the line meanwhile.
    std::optional<bool> decide(const LineWait* wait);
    // Reads what the caller sent so far into m_early, taking the terminal's answers out.
    void take_early(); // with m_decision_lock held
    void probe(const LineWait& wait);
    void send(std::string_view bytes)
    {
        m_inner->write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    void pull(); // with m_in_lock held

    std::shared_ptr<Line> m_inner;
    Translation m_translation;
    std::chrono::steady_clock::time_point m_answer_deadline;

    // m_utf8, m_vt_clear, m_probed, m_form_feed_homes, m_answers, m_reports, m_early, m_note
    mutable std::mutex m_decision_lock;
    std::optional<bool> m_utf8;
    bool m_vt_clear = false;        // the form feed goes out as ESC[2J ESC[H
    bool m_probed = false;          // the terminal was asked, or is not to be
    bool m_form_feed_homes = false; // the terminal answered that a form feed clears its screen
    std::vector<CursorPosition> m_answers;
    PositionReports m_reports;
    std::string m_early; // what the caller sent while the terminal was asked
    std::chrono::steady_clock::time_point m_late_answers_until;
    std::string m_note;

    std::mutex m_in_lock; // m_input, m_ready
    CallerInput m_input;
    std::string m_ready;

    std::mutex m_out_lock; // m_output
    CallerOutput m_output;
};

} // namespace host
