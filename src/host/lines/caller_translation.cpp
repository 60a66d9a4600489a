/*
 * Translates between the bytes of a caller's terminal and the code page 437 bytes of the door, and
 * works out what kind of terminal it is. CallerInput handles what is typed, CallerOutput what the
 * door sends, and PositionReports separates cursor reports from typing. Each keeps its progress in
 * members, so input may be cut at any byte between calls. read_probe and probe_cleanup then
 * interpret the collected reports by their place in the vector, so the reports must stay in the
 * order of the questions.
 */
#include "host/lines/caller_translation.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "host/cp437.h"

namespace host {

namespace {

constexpr std::uint8_t nul = 0x00;
constexpr std::uint8_t bel = 0x07;
constexpr std::uint8_t backspace = 0x08;
constexpr std::uint8_t tab = 0x09;
constexpr std::uint8_t line_feed = 0x0A;
constexpr std::uint8_t form_feed = 0x0C;
constexpr std::uint8_t carriage_return = 0x0D;
constexpr std::uint8_t escape = 0x1B;
constexpr std::uint8_t del = 0x7F;
constexpr char unknown = '?';

// Both sequences are needed: erasing the screen with ESC[2J does not by itself home the cursor.
constexpr char clear_screen[] = "\x1b[2J\x1b[H";

} // namespace

void CallerInput::take(const std::uint8_t* bytes, std::size_t size, std::string& typed)
{
    for (std::size_t i = 0; i < size; ++i) {
        if (m_utf8) decode(bytes[i], typed);
        else put(bytes[i], typed);
    }
}

// The last step for every typed byte, decoded or not. A CR is delivered at once and its partner
// dropped when it comes, so Enter never waits for another byte. CR LF LF gives two CRs: the first
// LF belongs to the CR, the second stands for an Enter of its own.
void CallerInput::put(std::uint8_t byte, std::string& typed)
{
    if (m_after_cr) {
        // Cleared before the test, so that one CR swallows one byte at most.
        m_after_cr = false;
        if (byte == line_feed || byte == nul) return;
    }
    if (byte == line_feed) byte = carriage_return;
    else if (byte == carriage_return) m_after_cr = true;
    else if (byte == del && m_del_as_backspace) byte = backspace;
    typed.push_back(static_cast<char>(byte));
}

// Replaces an unfinished character by a single "?", however many of its bytes had come: E2 82 41
// gives "?A".
void CallerInput::abandon(std::string& typed)
{
    if (m_needed == 0) return;
    m_needed = 0;
    put(unknown, typed);
}

void CallerInput::decode(std::uint8_t byte, std::string& typed)
{
    if (byte >= 0x80 && byte <= 0xBF) {
        if (m_needed == 0) {
            put(unknown, typed);
            return;
        }
        // Each continuation byte adds six bits. For C3 A9 the lead byte leaves 03h, and 03h << 6 |
        // 29h is E9h, "é", which goes to the door as byte 82h.
        m_code = (m_code << 6) | (byte & 0x3Fu);
        if (--m_needed > 0) return;
        // The lower bound refuses overlong forms: E0 80 AF decodes to 2Fh, below the 800h that
        // three bytes must reach. Surrogates and values above 10FFFFh are refused too.
        const bool valid = m_code >= m_least && m_code <= 0x10FFFF && (m_code < 0xD800 || m_code > 0xDFFF);
        const auto cp437 = valid ? cp437_byte(m_code) : std::nullopt;
        put(cp437 ? *cp437 : static_cast<std::uint8_t>(unknown), typed);
        return;
    }
    // Any byte that is not a continuation ends the character before it, and is then handled on its
    // own.
    abandon(typed);
    if (byte < 0x80) {
        put(byte, typed);
    } else if (byte >= 0xC2 && byte <= 0xDF) {
        m_code = byte & 0x1Fu;
        m_needed = 1;
        m_least = 0x80;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        m_code = byte & 0x0Fu;
        m_needed = 2;
        m_least = 0x800;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        m_code = byte & 0x07u;
        m_needed = 3;
        m_least = 0x10000;
    } else {
        // Reached by C0h, C1h and F5h to FFh, which can start no valid character.
        put(unknown, typed);
    }
}

void CallerOutput::give(const std::uint8_t* data, std::size_t size, std::string& wire)
{
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        if (m_state == State::escape && b >= 0x20 && b <= 0x7E) {
            wire.push_back(static_cast<char>(b));
            // In ESC [ 1 m the "[" opens the sequence, "1" (31h) keeps it open and "m" (6Dh)
            // closes it. After ESC, any other printable byte completes a two-byte sequence.
            m_state = b == '[' ? State::sequence : State::text;
            continue;
        }
        if (m_state == State::sequence && b >= 0x20 && b <= 0x7E) {
            wire.push_back(static_cast<char>(b));
            if (b >= 0x40) m_state = State::text; // the final byte
            continue;
        }
        // A control code or a byte above 7Eh breaks off an open sequence and is treated as text.
        m_state = State::text;
        switch (b) {
        case escape: m_state = State::escape; [[fallthrough]];
        case nul:
        case bel:
        case backspace:
        case tab:
        case line_feed:
        case carriage_return: wire.push_back(static_cast<char>(b)); break;
        case form_feed: wire += clear_screen; break;
        // For a Unicode terminal this covers the upper half, DEL and the remaining control codes,
        // which the PC shows as glyphs: 82h goes out as C3 A9.
        default:
            if ((b >= 0x20 && b < del) || m_glyphs == Glyphs::cp437) wire.push_back(static_cast<char>(b));
            else append_utf8(wire, cp437_glyph(b));
            break;
        }
    }
}

void PositionReports::take(const std::uint8_t* bytes, std::size_t size, std::string& rest,
                           std::vector<CursorPosition>& reports)
{
    for (std::size_t i = 0; i < size; ++i) {
        // Tested for each byte because hold() lowers the count: what follows the last awaited
        // report in the same read passes straight through.
        if (m_expected > 0) hold(bytes[i], rest, reports);
        else rest.push_back(static_cast<char>(bytes[i]));
    }
}

// `m_held` is always empty or a proper beginning of a report; a byte that cannot continue it
// releases everything held, in order.
void PositionReports::hold(std::uint8_t byte, std::string& rest, std::vector<CursorPosition>& reports)
{
    constexpr std::size_t longest = 2 + 4 + 1 + 4 + 1; // ESC [ rrrr ; cccc R
    const bool digit = byte >= '0' && byte <= '9';
    const std::size_t semicolon = m_held.find(';');
    bool fits = false;
    if (m_held.empty()) fits = byte == escape;
    else if (m_held.size() == 1) fits = byte == '[';
    else if (m_held.size() < longest) {
        if (digit) fits = true;
        else if (byte == ';') fits = semicolon == std::string::npos && m_held.size() > 2;
        else if (byte == 'R') fits = semicolon != std::string::npos && semicolon + 1 < m_held.size();
    }
    if (!fits) {
        // Not a report after all: what was held is the caller's, and this byte may start one.
        rest += m_held;
        m_held.clear();
        if (byte == escape) m_held.push_back(static_cast<char>(byte));
        else rest.push_back(static_cast<char>(byte));
        return;
    }
    if (byte != 'R') {
        m_held.push_back(static_cast<char>(byte));
        return;
    }
    CursorPosition position;
    // At most 11 bytes are held when the R comes, so the two numbers share no more than 8 digits
    // and std::stoi cannot overflow. For ESC [12;40R the semicolon is at index 4, giving "12" and
    // "40".
    position.row = std::stoi(m_held.substr(2, semicolon - 2));
    position.column = std::stoi(m_held.substr(semicolon + 1));
    reports.push_back(position);
    m_held.clear();
    --m_expected;
}

// Without this, a lone ESC typed while a report was awaited would stay held until another byte
// came.
void PositionReports::give_up(std::string& rest)
{
    m_expected = 0;
    rest += m_held;
    m_held.clear();
}

TerminalProbe read_probe(const std::vector<CursorPosition>& answers)
{
    TerminalProbe probe;
    // Columns 10 and then 11 mean one character, so UTF-8; 10 and then 12 mean that its two bytes
    // were shown separately.
    if (answers.size() >= 2 && answers[1].row == answers[0].row) {
        // The character's width; where it wrapped at the margin the width is not known.
        probe.utf8 = answers[1].column - answers[0].column == 1;
    }
    // After the probe character the cursor is past column 1: only a form feed that homes it puts
    // it there.
    if (answers.size() >= 3) probe.form_feed_homes = answers[2] == CursorPosition{1, 1};
    return probe;
}

std::string probe_cleanup(const std::vector<CursorPosition>& answers)
{
    if (answers.empty()) return {};
    const CursorPosition& start = answers[0];
    int row = start.row;
    // A form feed taken as a line feed left the probe character one row above the cursor, whether
    // it scrolled the screen or not.
    if (answers.size() >= 3 && !(answers[2] == CursorPosition{1, 1})) row = std::max(1, answers[2].row - 1);
    // ESC[K erases to the end of the line, so it clears the probe character whether it took one
    // column or two.
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(start.column) + "H\x1b[K";
}

bool terminal_speaks_utf8(std::string_view terminal_type)
{
    std::string name;
    for (char c : terminal_type) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    static constexpr std::array<std::string_view, 6> families{"xterm", "vt", "linux", "screen", "tmux", "putty"};
    // Matches by prefix after lowering the case: "VT100" and "xterm-256color" both count.
    for (std::string_view family : families)
        if (name.compare(0, family.size(), family) == 0) return true;
    return false;
}

} // namespace host
