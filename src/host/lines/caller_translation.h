#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// sequences as they are, and the form feed that clears the screen as ESC[2J ESC[H. With
// Glyphs::cp437 (a VT terminal behind a board that translates code page 437 itself) only the form
// feed changes. Keeps its state from one call to the next. Not thread-safe.
class CallerOutput {
public:
    enum class Glyphs { unicode, cp437 };
    explicit CallerOutput(Glyphs glyphs = Glyphs::unicode) : m_glyphs(glyphs) {}
    void set_glyphs(Glyphs glyphs) { m_glyphs = glyphs; }
    // Appends to `wire` what the terminal gets for `data`.
    void give(const std::uint8_t* data, std::size_t size, std::string& wire);

private:
    enum class State { text, escape, sequence };
    State m_state = State::text;
    Glyphs m_glyphs;
};

// A cursor-position report (ESC [ row ; column R), 1-based.
struct CursorPosition {
    int row = 0;
    int column = 0;
    friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

// Takes the terminal's answers to cursor-position queries out of what the caller sends: while
// answers are expected, each report is taken out whole, even split across reads; every other byte
// stays, in order. Not thread-safe.
class PositionReports {
public:
    void expect(int count) { m_expected += count; }
    int expected() const { return m_expected; }
    // Appends to `rest` the bytes that are no report, and to `reports` the reports.
    void take(const std::uint8_t* bytes, std::size_t size, std::string& rest, std::vector<CursorPosition>& reports);
    // Expects no more answers: the start of one held back is given to `rest`.
    void give_up(std::string& rest);

private:
    void hold(std::uint8_t byte, std::string& rest, std::vector<CursorPosition>& reports);

    int m_expected = 0;
    std::string m_held; // what may be the start of a report
};

// Asking the terminal what it is. The door asks where the cursor is (position_query); a terminal
// that answers gets probe_text: a UTF-8 character and a form feed, each followed by the question
// again. The three answers say whether the character took one column (a UTF-8 terminal) or two
// (code page 437, or a board translating it), and whether the form feed homed the cursor (an
// ANSI-BBS terminal, where it clears the screen) or moved it down a line (a VT terminal).
inline constexpr std::string_view position_query = "\x1b[6n";
inline constexpr std::string_view probe_text = "\xc3\xa9\x1b[6n\x0c\x1b[6n";
inline constexpr int probe_answers = 3; // the query's and probe_text's

struct TerminalProbe {
    std::optional<bool> utf8;            // nothing when the character was not measured
    std::optional<bool> form_feed_homes; // nothing when the form feed was not measured
};
// What the answers (in the order asked, as many as came) say about the terminal.
TerminalProbe read_probe(const std::vector<CursorPosition>& answers);
// What puts the caller's screen back after probe_text: the cursor where the first answer found it,
// the probe character erased. Empty without a first answer (then nothing but the query was sent).
std::string probe_cleanup(const std::vector<CursorPosition>& answers);

// True for the terminal types that mean a UTF-8 terminal (xterm, vt, linux, screen, tmux and putty
// families), in any case.
bool terminal_speaks_utf8(std::string_view terminal_type);

} // namespace host
