/*
 * Turns the messages between a door and its console into bytes and back, touching neither sockets
 * nor the screen itself. A sender builds a payload with one of the encode functions and wraps it
 * with encode_message; the receiver feeds raw bytes to a ConsoleReader, which checks each header
 * and hands out whole records whose payloads go to the matching decoder. Changes make sense only
 * against the screen the sender compared with, so the receiver must have applied the earlier frame
 * and changes in order. Numbers travel low byte first.
 */
#include "host/console/console_protocol.h"

#include <algorithm>

namespace host {

namespace {

void put32(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The caller makes sure that four bytes follow `at`. Each byte goes through uint8_t first, since a
// signed char of 0xFF would otherwise widen to 0xFFFFFFFF and spoil the higher bytes.
std::uint32_t get32(std::string_view in, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<std::uint8_t>(in[at + i])} << (8 * i);
    return value;
}

constexpr std::size_t header_size = 3;
constexpr std::size_t facts_fixed_size = 4 * 6;
// Stands for an empty minutes_left. Negative minutes still pass: -1 travels as 0xFFFFFFFF and
// comes back as -1.
constexpr std::uint32_t minutes_unknown = 0x80000000u;
constexpr std::size_t max_state_size = 128;

} // namespace

std::string encode_message(ConsoleMessage type, std::string_view payload)
{
    // A longer payload is cut without notice, so the 16-bit length stays true: the limit of 8008
    // goes out as 0x48, 0x1F.
    const std::size_t length = std::min(payload.size(), max_console_payload);
    std::string out;
    out.reserve(header_size + length);
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(length & 0xFF));
    out.push_back(static_cast<char>(length >> 8));
    out.append(payload.substr(0, length));
    return out;
}

// Judges a message by its header alone. A type that belongs to the other direction falls to the
// default and is refused.
bool ConsoleReader::acceptable(ConsoleMessage type, std::size_t length) const
{
    if (m_side == Side::door) {
        switch (type) {
        case ConsoleMessage::attach: return length == 4;
        case ConsoleMessage::query:
        case ConsoleMessage::suspended:
        case ConsoleMessage::lent: return length == 0;
        case ConsoleMessage::not_lent: return length <= 256;
        case ConsoleMessage::keys: return length >= 1 && length <= 256;
        default: return false;
        }
    }
    switch (type) {
    case ConsoleMessage::accepted:
    case ConsoleMessage::beep:
    case ConsoleMessage::lend:
    case ConsoleMessage::suspend:
    case ConsoleMessage::resume: return length == 0;
    case ConsoleMessage::refused: return length <= 256;
    case ConsoleMessage::facts: return length >= facts_fixed_size && length <= facts_fixed_size + 256 + max_state_size;
    case ConsoleMessage::frame:
    case ConsoleMessage::changes: return length <= max_console_payload;
    default: return false;
    }
}

// Bytes may arrive split anywhere: an incomplete message waits in m_buffer for the next call.
// Records completed before a bad header stay in `records` even when this gives false.
bool ConsoleReader::feed(std::string_view bytes, std::vector<ConsoleRecord>& records)
{
    if (m_malformed) return false;
    m_buffer.append(bytes);
    std::size_t at = 0;
    while (m_buffer.size() - at >= header_size) {
        const auto type = static_cast<ConsoleMessage>(m_buffer[at]);
        const std::size_t length =
            static_cast<std::uint8_t>(m_buffer[at + 1]) | std::size_t{static_cast<std::uint8_t>(m_buffer[at + 2])} << 8;
        // Checked before the payload has arrived, so a bad length is refused at once instead of
        // being waited for and buffered.
        if (!acceptable(type, length)) {
            m_malformed = true;
            m_buffer.clear();
            return false;
        }
        // `at` still points at the header, which is read again once more bytes are here.
        if (m_buffer.size() - at - header_size < length) break;
        records.push_back({type, m_buffer.substr(at + header_size, length)});
        at += header_size + length;
    }
    m_buffer.erase(0, at);
    return true;
}

std::string encode_facts(const DoorFacts& facts)
{
    std::string out;
    put32(out, static_cast<std::uint32_t>(facts.node));
    put32(out, static_cast<std::uint32_t>(facts.port));
    put32(out, facts.minutes_left ? static_cast<std::uint32_t>(*facts.minutes_left) : minutes_unknown);
    put32(out, static_cast<std::uint32_t>(std::clamp<std::int64_t>(facts.seconds_in_door, 0, 0x7FFFFFFF)));
    put32(out, static_cast<std::uint32_t>(facts.console_pid));
    // Cut before its size is written, because the decoder finds the end of the caller's name from
    // that size.
    const std::string state = facts.state.substr(0, max_state_size);
    put32(out, static_cast<std::uint32_t>(state.size()));
    out.append(facts.caller.substr(0, 256));
    out.append(state);
    return out;
}

std::optional<DoorFacts> decode_facts(std::string_view payload)
{
    if (payload.size() < facts_fixed_size) return std::nullopt;
    DoorFacts facts;
    facts.node = static_cast<int>(get32(payload, 0));
    facts.port = static_cast<int>(get32(payload, 4));
    const std::uint32_t minutes = get32(payload, 8);
    if (minutes != minutes_unknown) facts.minutes_left = static_cast<int>(minutes);
    facts.seconds_in_door = get32(payload, 12);
    facts.console_pid = static_cast<int>(get32(payload, 16));
    // The state, when there is one, follows the caller's name.
    const std::uint32_t state_size = get32(payload, 20);
    // The order matters: the size check above keeps this subtraction from wrapping, and this one
    // does the same for the caller's length below. With 39 bytes and a state of 10, the caller is
    // the 5 bytes from 24 and the state starts at 29.
    if (state_size > max_state_size || state_size > payload.size() - facts_fixed_size) return std::nullopt;
    facts.caller = std::string(payload.substr(facts_fixed_size, payload.size() - facts_fixed_size - state_size));
    facts.state = std::string(payload.substr(payload.size() - state_size));
    return facts;
}

std::string encode_frame(const pc::Frame& frame)
{
    std::string out;
    out.push_back(static_cast<char>(frame.columns));
    out.push_back(static_cast<char>(frame.rows));
    // Clamped because a bare cast to a byte would wrap, turning 256 into 0.
    out.push_back(static_cast<char>(std::clamp(frame.cursor_column, 0, 255)));
    out.push_back(static_cast<char>(std::clamp(frame.cursor_row, 0, 255)));
    out.push_back(frame.cursor_visible ? 1 : 0);
    out.append(reinterpret_cast<const char*>(frame.cells.data()), frame.cells.size());
    return out;
}

std::optional<pc::Frame> decode_frame(std::string_view payload)
{
    constexpr std::size_t head = 5;
    if (payload.size() < head) return std::nullopt;
    pc::Frame frame;
    frame.columns = static_cast<std::uint8_t>(payload[0]);
    frame.rows = static_cast<std::uint8_t>(payload[1]);
    frame.cursor_column = static_cast<std::uint8_t>(payload[2]);
    frame.cursor_row = static_cast<std::uint8_t>(payload[3]);
    frame.cursor_visible = payload[4] != 0;
    if (frame.columns != 80 || (frame.rows != 25 && frame.rows != 43 && frame.rows != 50)) return std::nullopt;
    // Cells take two bytes each, so an 80 by 25 screen must be exactly 5 + 4000 bytes.
    if (payload.size() - head != static_cast<std::size_t>(frame.columns * frame.rows * 2)) return std::nullopt;
    frame.cells.assign(payload.begin() + head, payload.end());
    return frame;
}

// With no cell changed the result is just the three cursor bytes, which apply_changes accepts.
std::string encode_changes(const pc::Frame& before, const pc::Frame& after)
{
    std::string out;
    out.push_back(static_cast<char>(std::clamp(after.cursor_column, 0, 255)));
    out.push_back(static_cast<char>(std::clamp(after.cursor_row, 0, 255)));
    out.push_back(after.cursor_visible ? 1 : 0);
    const std::size_t cells = std::min(before.cells.size(), after.cells.size()) / 2;
    const auto differs = [&](std::size_t cell) {
        return before.cells[2 * cell] != after.cells[2 * cell] ||
               before.cells[2 * cell + 1] != after.cells[2 * cell + 1];
    };
    // A few unchanged cells inside a run cost less than a new run's header.
    constexpr std::size_t joined_gap = 2;
    for (std::size_t cell = 0; cell < cells; ++cell) {
        if (!differs(cell)) continue;
        const std::size_t start = cell;
        std::size_t end = cell + 1;
        // `end` moves with each difference found, so the gap counts from the last changed cell. If
        // cells 10, 13 and 17 differ, 13 joins the run from 10 (gap 2), while 17 (gap 3) starts
        // another. Runs thus lie at least three unchanged cells apart, which saves more than a
        // header's four bytes: even a full 50-row screen needs at most 3 + 4 + 8000 bytes, within
        // max_console_payload.
        for (std::size_t next = end; next < cells && next - end <= joined_gap; ++next)
            if (differs(next)) end = next + 1;
        const std::size_t count = end - start;
        out.push_back(static_cast<char>(start & 0xFF));
        out.push_back(static_cast<char>(start >> 8));
        out.push_back(static_cast<char>(count & 0xFF));
        out.push_back(static_cast<char>(count >> 8));
        out.append(reinterpret_cast<const char*>(after.cells.data() + 2 * start), 2 * count);
        // The loop's own increment then goes on at `end`.
        cell = end - 1;
    }
    return out;
}

bool apply_changes(pc::Frame& frame, std::string_view payload)
{
    constexpr std::size_t head = 3;
    if (payload.size() < head) return false;
    // All work is done on a copy, so a bad run late in the payload leaves `frame` as it was.
    pc::Frame changed = frame;
    changed.cursor_column = static_cast<std::uint8_t>(payload[0]);
    changed.cursor_row = static_cast<std::uint8_t>(payload[1]);
    changed.cursor_visible = payload[2] != 0;
    const std::size_t cells = changed.cells.size() / 2;
    for (std::size_t at = head; at < payload.size();) {
        if (payload.size() - at < 4) return false;
        const std::size_t start =
            static_cast<std::uint8_t>(payload[at]) | std::size_t{static_cast<std::uint8_t>(payload[at + 1])} << 8;
        const std::size_t count =
            static_cast<std::uint8_t>(payload[at + 2]) | std::size_t{static_cast<std::uint8_t>(payload[at + 3])} << 8;
        at += 4;
        // Both ends are checked before copying: the run must lie within the screen and its cells
        // within the payload. On 2000 cells, start 1999 with count 1 fits and count 2 does not. An
        // empty run is refused too; encode_changes writes none.
        if (count == 0 || start + count > cells || payload.size() - at < 2 * count) return false;
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), 2 * count,
                    changed.cells.begin() + static_cast<std::ptrdiff_t>(2 * start));
        at += 2 * count;
    }
    frame = std::move(changed);
    return true;
}

} // namespace host
