/*
 * Decodes a terminal's byte stream into PC keystrokes: plain keys as one code page 437 byte,
 * extended keys as a 0 followed by a scan code. A state machine carries half-read UTF-8 characters
 * and escape sequences from one feed() to the next. take() sends each byte to the handler of the
 * current state, and a byte that breaks off a sequence is read again as ordinary input. Because a
 * lone ESC looks like the start of a sequence, flush_pending() must also be called as time passes
 * to settle it.
 */
#include "host/screen/key_decoder.h"

#include "host/cp437.h"

#include <algorithm>

namespace host {

namespace {

enum Scan : std::uint8_t {
    shift_tab = 15,
    f1 = 59, // F1-F10 run 59-68
    home = 71,
    up = 72,
    page_up = 73,
    left = 75,
    right = 77,
    end = 79,
    down = 80,
    page_down = 81,
    insert = 82,
    del = 83,
    alt_1 = 120, // Alt-1 .. Alt-9, Alt-0 run 120-129
    f11 = 133,
    f12 = 134,
};

constexpr std::uint8_t ctrl_at = 3; // what the PC gives for Ctrl-@ (Ctrl-2)

// PC scan codes of the letter keys, A to Z.
constexpr std::array<std::uint8_t, 26> letter_scan = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                      49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

constexpr std::uint8_t escape = 0x1B;

void extended(std::string& keys, std::uint8_t scan)
{
    keys.push_back('\0');
    keys.push_back(static_cast<char>(scan));
}

// The key of a CSI or SS3 sequence ending in a cursor, Home/End or F1-F4 letter; 0 when there is none.
std::uint8_t letter_key(std::uint8_t final_byte)
{
    switch (final_byte) {
    case 'A': return up;
    case 'B': return down;
    case 'C': return right;
    case 'D': return left;
    case 'H': return home;
    case 'F': return end;
    case 'P': return f1;
    case 'Q': return f1 + 1;
    case 'R': return f1 + 2;
    case 'S': return f1 + 3;
    default: return 0;
    }
}

// The key of a vt220-style "CSI n ~" sequence; 0 when there is none.
// clang-format off
std::uint8_t numbered_key(int number)
{
    switch (number) {
    case 1: case 7: return home;
    case 2: return insert;
    case 3: return del;
    case 4: case 8: return end;
    case 5: return page_up;
    case 6: return page_down;
    case 11: case 12: case 13: case 14: case 15: return static_cast<std::uint8_t>(f1 + number - 11);
    case 17: case 18: case 19: case 20: case 21: return static_cast<std::uint8_t>(f1 + 5 + number - 17);
    case 23: return f11;
    case 24: return f12;
    default: return 0;
    }
}
// clang-format on

} // namespace

// Forgets a half-read sequence without giving a key for it.
void KeyDecoder::reset() { *this = KeyDecoder{}; }

void KeyDecoder::feed(std::string_view bytes, std::int64_t now_ms, std::string& keys)
{
    // Settled first, so that bytes arriving after the wait begin a new key instead of completing a
    // stale sequence.
    flush_pending(now_ms, keys);
    for (char c : bytes) take(static_cast<std::uint8_t>(c), keys);
    // The wait runs from the latest feed, not from the ESC, so a sequence that trickles in slowly
    // is kept together.
    m_since_ms = now_ms;
}

void KeyDecoder::flush_pending(std::int64_t now_ms, std::string& keys)
{
    if (m_state == State::ground || now_ms - m_since_ms < escape_wait_ms) return;
    // Nothing followed the ESC in time, so it was the Esc key itself.
    if (m_state == State::escape) keys.push_back(static_cast<char>(escape));
    // ESC O with nothing after it is Alt-O (0, 24). Other unfinished sequences and UTF-8
    // characters are dropped.
    if (m_state == State::ss3 && m_sequence_length == 0) extended(keys, letter_scan['O' - 'A']);
    m_state = State::ground;
}

void KeyDecoder::take(std::uint8_t byte, std::string& keys)
{
    switch (m_state) {
    case State::ground: take_ground(byte, keys); break;
    case State::escape: take_escape(byte, keys); break;
    case State::utf8: take_utf8(byte, keys); break;
    case State::csi:
    case State::csi_bracket:
    case State::ss3:
        if (!take_sequence(byte, keys)) take_ground(byte, keys);
        break;
    }
}

void KeyDecoder::take_ground(std::uint8_t byte, std::string& keys)
{
    if (byte == escape) {
        m_state = State::escape;
    } else if (byte == '\r' || byte == '\n') {
        keys.push_back('\r');
    } else if (byte == 0x08 || byte == 0x7F) {
        keys.push_back('\b');
    } else if (byte == 0) {
        // a bare 0 would read as the first half of an extended key
        extended(keys, ctrl_at);
    } else if (byte < 0x80) {
        keys.push_back(static_cast<char>(byte));
    } else if (byte >= 0xC2 && byte <= 0xDF) {
        // The lead byte sets how many bytes follow and the smallest code point that length may
        // encode. C0h, C1h, F5h and above, and stray continuation bytes match no branch and give
        // no key.
        m_state = State::utf8;
        m_code_point = byte & 0x1Fu;
        m_utf8_remaining = 1;
        m_utf8_minimum = 0x80;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        m_state = State::utf8;
        m_code_point = byte & 0x0Fu;
        m_utf8_remaining = 2;
        m_utf8_minimum = 0x800;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        m_state = State::utf8;
        m_code_point = byte & 0x07u;
        m_utf8_remaining = 3;
        m_utf8_minimum = 0x10000;
    }
}

void KeyDecoder::take_utf8(std::uint8_t byte, std::string& keys)
{
    // A character cut short is dropped, but the byte that cut it is read afresh, so an Enter or
    // ESC there is not lost.
    if ((byte & 0xC0) != 0x80) {
        m_state = State::ground;
        take_ground(byte, keys);
        return;
    }
    // Six bits per continuation byte: C3h A9h starts as 3 and becomes 3 * 64 + 29h = E9h.
    m_code_point = (m_code_point << 6) | (byte & 0x3Fu);
    if (--m_utf8_remaining > 0) return;
    m_state = State::ground;
    // Refuses overlong forms (E0h 80h 80h gives 0, below 800h), surrogates and values past
    // 10FFFFh.
    const bool valid =
        m_code_point >= m_utf8_minimum && m_code_point <= 0x10FFFF && (m_code_point < 0xD800 || m_code_point > 0xDFFF);
    if (!valid) return;
    // A character that code page 437 lacks gives no key.
    if (const auto pc_byte = cp437_byte(m_code_point)) keys.push_back(static_cast<char>(*pc_byte));
}

void KeyDecoder::start_sequence(State state)
{
    // Clears all that the previous sequence left, since finish_csi() and finish_ss3() judge by
    // these fields.
    m_state = state;
    m_parameters = {};
    m_parameter_count = 0;
    m_sequence_length = 0;
    m_unknown = false;
}

void KeyDecoder::take_escape(std::uint8_t byte, std::string& keys)
{
    if (byte == '[') {
        start_sequence(State::csi);
    } else if (byte == 'O') {
        start_sequence(State::ss3);
    } else if (byte == escape) {
        // The first ESC is given as a key and the second stays pending, so ESC ESC [ A comes out
        // as Esc, then Up.
        keys.push_back(static_cast<char>(escape));
    } else if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) {
        m_state = State::ground;
        // ESC before a letter is Alt with that letter. Setting bit 20h folds case: both 'a' and
        // 'A' give scan 30.
        extended(keys, letter_scan[static_cast<std::size_t>((byte | 0x20) - 'a')]);
    } else if (byte >= '0' && byte <= '9') {
        m_state = State::ground;
        // Zero comes after nine on the PC: Alt-1 is 120, Alt-9 is 128, Alt-0 is 129.
        extended(keys, static_cast<std::uint8_t>(byte == '0' ? alt_1 + 9 : alt_1 + (byte - '1')));
    } else if (byte >= 0x80) {
        m_state = State::ground;
        take_ground(byte, keys);
    } else {
        m_state = State::ground;
    }
}

// Returns false when the byte is not part of the sequence; the state is then back at ground and
// take() passes the byte to take_ground(). An ESC inside a sequence thus starts a new one.
bool KeyDecoder::take_sequence(std::uint8_t byte, std::string& keys)
{
    if (byte < 0x20 || byte > 0x7E) {
        if (m_state == State::ss3 && m_sequence_length == 0) extended(keys, letter_scan['O' - 'A']);
        m_state = State::ground;
        return false;
    }
    // a sequence too long for any key is still read to its end, so that none of it comes out as keys
    if (m_sequence_length < max_sequence_length) ++m_sequence_length;
    else m_unknown = true;
    // The Linux console sends F1 to F5 as ESC [ [ A to E. The byte after the second bracket is
    // consumed whether or not it names a key.
    if (m_state == State::csi_bracket) {
        if (byte >= 'A' && byte <= 'E') extended(keys, static_cast<std::uint8_t>(f1 + (byte - 'A')));
        m_state = State::ground;
        return true;
    }
    // Only directly after ESC [ is a bracket a prefix; later it counts as a final byte.
    if (m_state == State::csi && m_sequence_length == 1 && byte == '[') {
        m_state = State::csi_bracket;
        return true;
    }
    if (byte >= '0' && byte <= '9') {
        if (m_parameter_count == 0) m_parameter_count = 1;
        if (m_parameter_count <= max_parameters) {
            int& value = m_parameters[m_parameter_count - 1];
            // Capped at each digit, so a long run of digits cannot overflow the int.
            value = std::min(value * 10 + (byte - '0'), max_parameter_value);
        }
        return true;
    }
    if (byte == ';') {
        // An omitted first parameter still counts and stays 0: in CSI ;5C the count becomes 2.
        if (m_parameter_count == 0) m_parameter_count = 1;
        if (++m_parameter_count > max_parameters) m_unknown = true;
        return true;
    }
    // Private markers such as '?' belong to no key here; the sequence is read to its end and then
    // ignored.
    if (byte >= 0x3A && byte <= 0x3F) {
        m_unknown = true;
        return true;
    }
    // rxvt ends modified keys with '$', which is otherwise an intermediate byte
    if (byte < 0x40 && !(m_state == State::csi && byte == '$')) {
        m_unknown = true;
        return true;
    }
    // The state returns to ground before the key is given, so the kind of sequence is saved first.
    const State state = m_state;
    m_state = State::ground;
    if (state == State::csi) finish_csi(byte, keys);
    else finish_ss3(byte, keys);
    return true;
}

void KeyDecoder::finish_csi(std::uint8_t final_byte, std::string& keys)
{
    if (m_unknown || m_parameter_count > 2) return;
    const int first = m_parameters[0];
    if (final_byte == 'Z') {
        if (m_parameter_count == 0) extended(keys, shift_tab);
    } else if (final_byte == '~' || final_byte == '^' || final_byte == '$' || final_byte == '@') {
        // A second parameter, the modifier, is not looked at: CSI 3;5~ is plain Delete. The finals
        // '^', '$' and '@' are rxvt's modified forms and give the same keys as '~'.
        if (const std::uint8_t scan = numbered_key(first)) extended(keys, scan);
    } else if (first <= 1) {
        // With a letter the first parameter may only be absent, 0 or 1: CSI 1;5C gives Right, CSI
        // 5C nothing.
        if (const std::uint8_t scan = letter_key(final_byte)) extended(keys, scan);
    }
}

void KeyDecoder::finish_ss3(std::uint8_t final_byte, std::string& keys)
{
    if (m_unknown || m_parameter_count > 2) return;
    static constexpr std::string_view keypad = "*+,-./0123456789";
    if (const std::uint8_t scan = letter_key(final_byte)) {
        extended(keys, scan);
    } else if (final_byte == 'M') {
        keys.push_back('\r');
    } else if (final_byte == 'X') {
        keys.push_back('=');
    } else if (final_byte >= 'j' && final_byte <= 'y') {
        // Application keypad letters run in step with the table: 'j' is '*', 'p' is '0', 'y' is
        // '9'.
        keys.push_back(keypad[static_cast<std::size_t>(final_byte - 'j')]);
    }
}

} // namespace host
