#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/caller_translation.h"
#include "host/line.h"
#include "host/line_setting.h"

namespace host {

// How a caller's terminal differs from what the door expects.
struct Translation {
    bool del_as_backspace = true;
    Charset charset = Charset::cp437;
    // With Charset::utf8_if_terminal_says: the terminal type once the client has answered ("" when
    // it refused), nothing before; may read the line, never waits.
    std::function<std::optional<std::string>()> terminal_type;
    // How long the client's answer is awaited from the line's opening.
    std::chrono::milliseconds answer_wait{500};
};

// A caller's line as the door expects it, around the connection itself: the caller's keys through
// CallerInput, and on a UTF-8 terminal the door's output through CallerOutput. Thread-safe as the
// line inside it is: reading and writing may come from different threads, and writing never reads.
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

    // Whether the caller gets UTF-8; nothing while a telnet client's answer is still awaited.
    std::optional<bool> utf8();
    // Waits for the client's answer, or for its deadline, and decides the character set: for
    // the line's opener, before the door writes its first byte.
    void await_character_set();

private:
    // Decides the character set once the answer is in or the wait is over; with `wait`, waits for
    // that, reading the line meanwhile.
    std::optional<bool> decide(bool wait);
    void pull(); // with m_in_lock held

    std::shared_ptr<Line> m_inner;
    Translation m_translation;
    std::chrono::steady_clock::time_point m_answer_deadline;

    std::mutex m_decision_lock; // m_utf8
    std::optional<bool> m_utf8;

    std::mutex m_in_lock; // m_input, m_ready
    CallerInput m_input;
    std::string m_ready;

    std::mutex m_out_lock; // m_output
    CallerOutput m_output;
};

} // namespace host
