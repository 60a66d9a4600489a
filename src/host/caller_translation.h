#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace host {

// What the caller types, as the door expects it: Enter (CR LF, CR NUL, CR or a bare LF) as one
// CR, DEL as BS unless kept, and with UTF-8 on each character as its code page 437 byte ("?" for
// one that code page 437 lacks, or for malformed input). Keeps its state from one call to the next,
// so a sequence split across reads comes out whole. Not thread-safe.
class CallerInput {
public:
    explicit CallerInput(bool del_as_backspace = true) : m_del_as_backspace(del_as_backspace) {}
    void set_utf8(bool on) { m_utf8 = on; }
    // Appends to `typed` what `bytes` stand for; never more bytes than it was given.
    void take(const std::uint8_t* bytes, std::size_t size, std::string& typed);

private:
    void put(std::uint8_t byte, std::string& typed);
    void decode(std::uint8_t byte, std::string& typed);
    void abandon(std::string& typed);

    bool m_del_as_backspace;
    bool m_utf8 = false;
    bool m_after_cr = false; // the last byte given was CR: a following LF or NUL belongs to it
    char32_t m_code = 0;     // the character being assembled
    int m_needed = 0;        // continuation bytes still to come
    char32_t m_least = 0;    // the smallest code point its length may encode
};

// What the door sends, for a UTF-8 terminal: each code page 437 byte as its Unicode character,
// the controls a terminal acts on (NUL, BEL, BS, TAB, LF, CR, ESC) and the bytes of escape
// sequences as they are, and the form feed that clears the screen as ESC[2J ESC[H. Keeps its state
// from one call to the next. Not thread-safe.
class CallerOutput {
public:
    // Appends to `wire` what the terminal gets for `data`.
    void give(const std::uint8_t* data, std::size_t size, std::string& wire);

private:
    enum class State { text, escape, sequence };
    State m_state = State::text;
};

// True for the terminal types that mean a UTF-8 terminal (xterm, vt, linux, screen, tmux and putty
// families), in any case.
bool terminal_speaks_utf8(std::string_view terminal_type);

} // namespace host
