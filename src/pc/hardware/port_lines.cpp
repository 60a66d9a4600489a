/*
 * Replaces a port's line, pacing and label together, and grants one note per port without a line.
 */
#include "pc/hardware/port_lines.h"

namespace pc {

void PortLines::set(std::size_t index, std::shared_ptr<Line> line, bool paced, std::string label)
{
    m_lines[index] = std::move(line);
    m_paced[index] = paced;
    m_labels[index] = std::move(label);
}

bool PortLines::first_note_of_unattached(std::size_t index)
{
    // A port with a line answers false without using up its note.
    if (index >= m_unattached_noted.size() || m_unattached_noted[index] || m_lines[index]) return false;
    m_unattached_noted[index] = true;
    return true;
}

} // namespace pc
