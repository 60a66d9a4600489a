#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "pc/hardware/line.h"

namespace pc {

// What the host has plugged into COM1 to COM4 (index 0 to 3): each port's line, whether the UART
// paces it, the name the call log gives it, and whether the program was told it has none.
class PortLines {
public:
    static constexpr std::size_t port_count = 4;

    PortLines(const std::array<std::shared_ptr<Line>, port_count>& lines, const std::array<bool, port_count>& paced)
        : m_lines(lines), m_paced(paced)
    {}

    Line* line(std::size_t index) const { return m_lines[index].get(); }
    std::shared_ptr<Line> shared_line(std::size_t index) const { return m_lines[index]; }
    bool paced(std::size_t index) const { return m_paced[index]; }
    const std::string& label(std::size_t index) const { return m_labels[index]; }
    // Notes what the serial side took on COM`index + 1`; `label` names it in the call log.
    void set(std::size_t index, std::shared_ptr<Line> line, bool paced, std::string label);
    // True the first time it is asked for a port with nothing plugged in.
    bool first_note_of_unattached(std::size_t index);

private:
    std::array<std::shared_ptr<Line>, port_count> m_lines;
    std::array<bool, port_count> m_paced{};
    std::array<std::string, port_count> m_labels;
    std::array<bool, port_count> m_unattached_noted{};
};

} // namespace pc
