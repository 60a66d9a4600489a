#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace host {

// Turns what a terminal sends for keystrokes into PC keys: a byte each, an extended key as 0 and its scan code.
// Does no I/O; the caller hands over each chunk of bytes with the time it arrived.
class KeyDecoder {
public:
    // How long an ESC (or an unfinished sequence) waits for the bytes that would complete it.
    static constexpr std::int64_t escape_wait_ms = 50;

    // Decodes bytes that arrived at `now_ms` and appends the keys they complete to `keys`.
    void feed(std::string_view bytes, std::int64_t now_ms, std::string& keys);
    // Called when no input is arriving: a sequence left unfinished for escape_wait_ms ends here
    // (a lone ESC becomes the Escape key; anything else unfinished is dropped).
    void flush_pending(std::int64_t now_ms, std::string& keys);
    // True while bytes wait for what follows them.
    bool pending() const { return m_state != State::ground; }
    // When flush_pending ends what is pending (in the clock of feed's `now_ms`), or -1: nothing is.
    std::int64_t pending_due_ms() const { return pending() ? m_since_ms + escape_wait_ms : -1; }
    void reset();

private:
    enum class State { ground, escape, csi, csi_bracket, ss3, utf8 };

    void take(std::uint8_t byte, std::string& keys);
    void take_ground(std::uint8_t byte, std::string& keys);
    void take_escape(std::uint8_t byte, std::string& keys);
    // Returns false when `byte` does not belong to the sequence and must be taken afresh.
    bool take_sequence(std::uint8_t byte, std::string& keys);
    void take_utf8(std::uint8_t byte, std::string& keys);
    void finish_csi(std::uint8_t final_byte, std::string& keys);
    void finish_ss3(std::uint8_t final_byte, std::string& keys);
    void start_sequence(State state);

    static constexpr std::size_t max_parameters = 4;
    static constexpr int max_parameter_value = 9999;
    static constexpr std::size_t max_sequence_length = 32;

    State m_state = State::ground;
    std::int64_t m_since_ms = 0; // arrival of the last byte of the unfinished sequence
    std::array<int, max_parameters> m_parameters{};
    std::size_t m_parameter_count = 0; // parameters started, including the one being read
    std::size_t m_sequence_length = 0;
    bool m_unknown = false; // the sequence has a form no key uses; it is dropped when it ends
    char32_t m_code_point = 0;
    int m_utf8_remaining = 0;
    char32_t m_utf8_minimum = 0;
};

} // namespace host
