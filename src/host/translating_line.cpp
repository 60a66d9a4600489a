/*
 * Stands between the door and a caller's line and converts bytes both ways once the caller's
 * character set is decided. The decision is made once, from the setting, the client's answer, the
 * deadline or a lost carrier, and then stays. Reading waits for it without blocking, while writing
 * takes CP437 until it is there. Input, output and the decision have a lock each, and input's is
 * taken before the decision's.
 */
#include "host/translating_line.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace host {

TranslatingLine::TranslatingLine(std::shared_ptr<Line> inner, Translation translation)
    : m_inner(std::move(inner)), m_translation(std::move(translation)),
      m_answer_deadline(std::chrono::steady_clock::now() + m_translation.answer_wait),
      m_input(m_translation.del_as_backspace)
{
    // Without a terminal_type to ask, utf8_if_terminal_says is settled here as not UTF-8.
    if (m_translation.charset != Charset::utf8_if_terminal_says || !m_translation.terminal_type)
        m_utf8 = m_translation.charset == Charset::utf8;
    if (m_utf8) m_input.set_utf8(*m_utf8);
}

std::optional<bool> TranslatingLine::utf8() { return decide(false); }

std::optional<bool> TranslatingLine::decide(bool wait)
{
    // Held through the whole wait, so a read or write on another thread stands still until the
    // decision is made.
    std::lock_guard<std::mutex> decision(m_decision_lock);
    while (!m_utf8) {
        if (const std::optional<std::string> type = m_translation.terminal_type()) {
            m_utf8 = terminal_speaks_utf8(*type);
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= m_answer_deadline || !m_inner->carrier()) {
            m_utf8 = false;
            break;
        }
        if (!wait) return std::nullopt;
        // Rounded up, so that a remainder of 0.4 ms polls for 1 ms instead of spinning with a
        // timeout of 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_answer_deadline - now);
        pollfd p{m_inner->poll_fd(), POLLIN, 0};
        if (p.fd >= 0) poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 10)));
        else poll(nullptr, 0, 1);
    }
    return m_utf8;
}

void TranslatingLine::pull()
{
    const std::optional<bool> utf8 = decide(false);
    // Until the character set is known the caller's bytes wait in the line.
    if (!utf8) return;
    m_input.set_utf8(*utf8);
    std::array<std::uint8_t, 4096> chunk;
    // A chunk may add nothing to m_ready, so reading goes on until something is ready or the line
    // is empty.
    while (m_ready.empty()) {
        const std::size_t n = m_inner->read(chunk.data(), chunk.size());
        if (n == 0) return;
        m_input.take(chunk.data(), n, m_ready);
    }
}

std::size_t TranslatingLine::read(std::uint8_t* buffer, std::size_t max)
{
    std::lock_guard<std::mutex> in(m_in_lock);
    if (m_ready.empty()) pull();
    const std::size_t n = std::min(max, m_ready.size());
    std::memcpy(buffer, m_ready.data(), n);
    m_ready.erase(0, n);
    return n;
}

bool TranslatingLine::input_waiting()
{
    std::lock_guard<std::mutex> in(m_in_lock);
    if (m_ready.empty()) pull();
    return !m_ready.empty();
}

void TranslatingLine::await_character_set() { decide(true); }

void TranslatingLine::write(const std::uint8_t* data, std::size_t size)
{
    // Writing reads nothing: the character set is the one decided so far, CP437 until then (the
    // opener awaits the client's answer before anything is written).
    bool utf8 = false;
    {
        std::lock_guard<std::mutex> decision(m_decision_lock);
        utf8 = m_utf8.value_or(false);
    }
    if (!utf8) {
        m_inner->write(data, size);
        return;
    }
    // Kept until the inner write returns, so that converted pieces reach the line in the order
    // they were converted.
    std::lock_guard<std::mutex> out(m_out_lock);
    std::string wire;
    m_output.give(data, size, wire);
    m_inner->write(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
}

} // namespace host
