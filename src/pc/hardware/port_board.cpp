/*
 * Holds each COM port's driver in an atomic slot that leaves `none` at most once and then never
 * changes, so claims need no lock, and words the refusal for whoever comes second.
 */
#include "pc/hardware/port_board.h"

namespace pc {

namespace {

const char* driver_name(PortDriver driver)
{
    switch (driver) {
    case PortDriver::fossil: return "the FOSSIL driver (INT 14h)";
    case PortDriver::uart: return "the program's own UART code";
    case PortDriver::none: break;
    }
    return "no driver";
}

} // namespace

bool PortBoard::claim(int index, PortDriver driver)
{
    std::atomic<PortDriver>& slot = m_drivers[static_cast<std::size_t>(index)];
    PortDriver holder = slot.load(std::memory_order_acquire);
    if (holder == driver) return true;
    if (holder != PortDriver::none) return false;
    // A failed exchange reloads `holder` with the slot's value, so two threads claiming for the
    // same driver at once both get true.
    return slot.compare_exchange_strong(holder, driver, std::memory_order_acq_rel) || holder == driver;
}

PortDriver PortBoard::driver(int index) const
{
    return m_drivers[static_cast<std::size_t>(index)].load(std::memory_order_acquire);
}

std::string PortBoard::refusal(int index, PortDriver refused, PortDriver holder)
{
    return "COM" + std::to_string(index + 1) + " is driven by " + driver_name(holder) + ": " + driver_name(refused) +
           " cannot drive it too";
}

} // namespace pc
