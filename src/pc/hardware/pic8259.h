#pragma once

#include <cstdint>
#include <optional>

namespace pc {

// The master 8259 as the BIOS programs it: vectors 08h to 0Fh, edge-triggered, fully nested.
// A new initialisation sequence sets the vector base; its other choices are taken as the BIOS
// makes them. Not thread-safe: its owner serialises every call.
class Pic8259 {
public:
    static constexpr std::uint16_t command_port = 0x20;
    static constexpr std::uint16_t data_port = 0x21;
    static constexpr std::uint8_t non_specific_eoi = 0x20;

    // Ports 20h and 21h.
    std::uint8_t read(std::uint16_t port) const;
    void write(std::uint16_t port, std::uint8_t value);

    // An interrupt request line from a device. A rising edge latches a request, which stays until
    // acknowledged or until the line falls again first.
    void set_line(int irq, bool level);
    // The IRQ the processor would be interrupted for now: requested, unmasked, and of higher
    // priority than every IRQ in service.
    std::optional<int> deliverable() const;
    // The processor's acknowledge cycle: moves the deliverable IRQ from requested to in service.
    std::optional<int> acknowledge();
    // The end of interrupt for the highest-priority IRQ in service.
    void end_of_interrupt();

    std::uint8_t vector(int irq) const { return static_cast<std::uint8_t>(m_vector_base + irq); }
    std::uint8_t mask() const { return m_imr; }
    std::uint8_t in_service() const { return m_isr; }
    std::uint8_t requests() const { return m_irr; }

private:
    void take_init_word(std::uint8_t value);

    std::uint8_t m_irr = 0, m_isr = 0;
    std::uint8_t m_imr = 0xB8; // as the BIOS leaves it: timer, keyboard, cascade and disk enabled
    std::uint8_t m_lines = 0;
    bool m_read_isr = false;
    std::uint8_t m_vector_base = 0x08;
    int m_init_words_left = 0; // initialisation words still expected on port 21h (ICW2 first)
    bool m_icw2_taken = false;
};

} // namespace pc
