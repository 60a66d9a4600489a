#include "host/lines/translating_line.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace host {

namespace {

// An answer to the door's question that comes after its bound is still no key, for this long.
constexpr std::chrono::seconds late_answers{10};
// The caller's bytes read ahead while the terminal is asked.
constexpr std::size_t early_room = 4096;

int milliseconds_until(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

} // namespace

TranslatingLine::TranslatingLine(std::shared_ptr<Line> inner, Translation translation)
    : m_inner(std::move(inner)), m_translation(std::move(translation)),
      m_answer_deadline(std::chrono::steady_clock::now() + m_translation.answer_wait),
      m_input(m_translation.del_as_backspace)
{
    const bool asks = m_translation.charset == Charset::utf8_if_terminal_says;
    m_probed = !asks;
    if (!asks) m_utf8 = m_translation.charset == Charset::utf8;
    if (m_utf8) {
        m_input.set_utf8(*m_utf8);
        m_vt_clear = *m_utf8;
    }
}

std::optional<bool> TranslatingLine::utf8() { return decide(nullptr); }

std::string TranslatingLine::terminal_note() const
{
    std::lock_guard<std::mutex> decision(m_decision_lock);
    return m_note;
}

void TranslatingLine::take_early()
{
    if (m_reports.expected() > 0 && std::chrono::steady_clock::now() >= m_late_answers_until)
        m_reports.give_up(m_early);
    // One bounded read: what does not fit stays with the line, so a caller who types without end
    // holds up nothing.
    std::array<std::uint8_t, early_room> chunk;
    if (m_early.size() >= chunk.size()) return;
    const std::size_t n = m_inner->read(chunk.data(), chunk.size() - m_early.size());
    m_reports.take(chunk.data(), n, m_early, m_answers);
}

void TranslatingLine::probe(const LineWait& wait)
{
    const auto await = [&](std::size_t answers) {
        const auto deadline = std::chrono::steady_clock::now() + m_translation.probe_wait;
        for (;;) {
            take_early();
            if (m_answers.size() >= answers || !m_inner->carrier()) return;
            const int left = milliseconds_until(deadline);
            if (left == 0) return;
            // With no room for more of the caller's bytes, an answer behind them cannot be read.
            wait(m_early.size() < early_room ? m_inner->poll_fd() : -1, left);
        }
    };
    m_late_answers_until = std::chrono::steady_clock::time_point::max();
    if (m_inner->carrier()) {
        send(position_query);
        m_reports.expect(1);
        await(1);
    }
    if (!m_answers.empty()) {
        // Only a terminal that answers sees more than the question.
        send(probe_text);
        m_reports.expect(probe_answers - 1);
        await(probe_answers);
        send(probe_cleanup(m_answers));
    }
    m_late_answers_until = std::chrono::steady_clock::now() + late_answers;
    const TerminalProbe found = read_probe(m_answers);
    if (found.utf8) m_utf8 = *found.utf8;
    if (found.form_feed_homes) m_vt_clear = !*found.form_feed_homes;
    m_form_feed_homes = found.form_feed_homes.value_or(false);
    m_probed = true;
}

std::optional<bool> TranslatingLine::decide(const LineWait* wait)
{
    std::lock_guard<std::mutex> decision(m_decision_lock);
    if (m_utf8 && m_probed) return m_utf8;
    if (!m_probed) {
        if (!wait) return std::nullopt;
        probe(*wait);
    }
    while (!m_utf8) {
        if (!m_translation.terminal_type) {
            m_utf8 = false;
            break;
        }
        if (const std::optional<std::string> type = m_translation.terminal_type()) {
            m_utf8 = terminal_speaks_utf8(*type);
            break;
        }
        if (std::chrono::steady_clock::now() >= m_answer_deadline || !m_inner->carrier()) {
            m_utf8 = false;
            break;
        }
        if (!wait) return std::nullopt;
        take_early();
        // The client's answer comes on the line's descriptor, which ends the wait.
        (*wait)(m_early.size() < early_room ? m_inner->poll_fd() : -1, milliseconds_until(m_answer_deadline));
    }
    // A UTF-8 terminal is spoken to as a VT, as a ,utf8 line is.
    if (*m_utf8) m_vt_clear = true;
    if (m_answers.empty()) m_note = *m_utf8 ? "unanswered,utf8" : "unanswered";
    else m_note = std::string(*m_utf8 ? "utf8" : "cp437") + (m_form_feed_homes ? ",ansi-bbs" : ",vt");
    std::lock_guard<std::mutex> out(m_out_lock);
    m_output.set_glyphs(*m_utf8 ? CallerOutput::Glyphs::unicode : CallerOutput::Glyphs::cp437);
    return m_utf8;
}

void TranslatingLine::pull()
{
    const std::optional<bool> utf8 = decide(nullptr);
    // Until the character set is known the caller's bytes wait in the line.
    if (!utf8) return;
    m_input.set_utf8(*utf8);
    while (m_ready.empty()) {
        std::string early;
        {
            std::lock_guard<std::mutex> decision(m_decision_lock);
            take_early();
            early.swap(m_early);
        }
        if (early.empty()) return;
        m_input.take(reinterpret_cast<const std::uint8_t*>(early.data()), early.size(), m_ready);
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

void TranslatingLine::settle(const LineWait& wait) { decide(&wait); }

void TranslatingLine::write(const std::uint8_t* data, std::size_t size)
{
    // Writing reads nothing: the translation is the one decided so far, none until then (the
    // opener settles the line before anything is written).
    bool translated = false;
    {
        std::lock_guard<std::mutex> decision(m_decision_lock);
        translated = m_vt_clear;
    }
    if (!translated) {
        m_inner->write(data, size);
        return;
    }
    std::lock_guard<std::mutex> out(m_out_lock);
    std::string wire;
    m_output.give(data, size, wire);
    m_inner->write(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
}

} // namespace host
