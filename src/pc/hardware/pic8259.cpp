/*
 * Models an interrupt controller's request, in-service and mask registers for eight inputs, with
 * IRQ 0 the highest priority. set_line() records requests, and acknowledge() moves the one
 * deliverable() picks into service. It then holds back itself and lower priorities until an
 * end-of-interrupt command clears its bit.
 */
#include "pc/hardware/pic8259.h"

namespace pc {

namespace {

constexpr std::uint8_t bit(int irq) { return static_cast<std::uint8_t>(1u << irq); }

// Command words written to port 20h.
constexpr std::uint8_t icw1_flag = 0x10;
constexpr std::uint8_t icw1_single = 0x02;
constexpr std::uint8_t icw1_icw4 = 0x01;
constexpr std::uint8_t ocw3_flag = 0x08;
constexpr std::uint8_t ocw2_eoi = 0x20;
constexpr std::uint8_t ocw2_specific = 0x40;
constexpr std::uint8_t ocw3_read_register = 0x02;
constexpr std::uint8_t ocw3_read_isr = 0x01;

} // namespace

std::uint8_t Pic8259::read(std::uint16_t port) const
{
    if (port == data_port) return m_imr;
    return m_read_isr ? m_isr : m_irr;
}

void Pic8259::write(std::uint16_t port, std::uint8_t value)
{
    if (port == data_port) {
        if (m_init_words_left > 0) {
            take_init_word(value);
            return;
        }
        m_imr = value;
        return;
    }
    if (value & icw1_flag) {
        m_imr = m_isr = m_irr = 0;
        m_read_isr = false;
        // Counts the data-port writes that belong to the initialisation before that port means the
        // mask again: 11h expects three, 13h two.
        m_init_words_left = 1 + ((value & icw1_single) ? 0 : 1) + ((value & icw1_icw4) ? 1 : 0);
        m_icw2_taken = false;
        return;
    }
    if (value & ocw3_flag) {
        if (value & ocw3_read_register) m_read_isr = (value & ocw3_read_isr) != 0;
        return;
    }
    if (!(value & ocw2_eoi)) return; // rotation commands
    if (value & ocw2_specific) m_isr &= static_cast<std::uint8_t>(~bit(value & 7));
    else end_of_interrupt();
}

void Pic8259::take_init_word(std::uint8_t value)
{
    if (!m_icw2_taken) {
        // The low three bits are dropped, so 0Fh gives base 08h.
        m_vector_base = static_cast<std::uint8_t>(value & 0xF8);
        m_icw2_taken = true;
    }
    --m_init_words_left;
}

void Pic8259::set_line(int irq, bool level)
{
    const std::uint8_t b = bit(irq);
    const bool was = (m_lines & b) != 0;
    if (level) {
        m_lines |= b;
        // Only a rising edge requests: a line still high after its acknowledge asks again only
        // once it has dropped and risen.
        if (!was) m_irr |= b;
    } else {
        m_lines &= static_cast<std::uint8_t>(~b);
        m_irr &= static_cast<std::uint8_t>(~b);
    }
}

std::optional<int> Pic8259::deliverable() const
{
    const std::uint8_t wanted = m_irr & static_cast<std::uint8_t>(~m_imr);
    for (int irq = 0; irq < 8; ++irq) {
        // Tested before the request: with IRQ 3 in service, IRQ 4 and a repeated IRQ 3 wait, while
        // IRQ 1 is returned before the loop gets here.
        if (m_isr & bit(irq)) return std::nullopt;
        if (wanted & bit(irq)) return irq;
    }
    return std::nullopt;
}

std::optional<int> Pic8259::acknowledge()
{
    const std::optional<int> irq = deliverable();
    if (!irq) return std::nullopt;
    m_irr &= static_cast<std::uint8_t>(~bit(*irq));
    m_isr |= bit(*irq);
    return irq;
}

void Pic8259::end_of_interrupt()
{
    // The lowest set bit is the highest priority in service: if IRQ 1 interrupted IRQ 3's handler,
    // the first command ends IRQ 1.
    for (int irq = 0; irq < 8; ++irq) {
        if (m_isr & bit(irq)) {
            m_isr &= static_cast<std::uint8_t>(~bit(irq));
            return;
        }
    }
}

} // namespace pc
