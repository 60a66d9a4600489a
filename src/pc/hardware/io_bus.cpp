/*
 * Resolves each port access by searching the attached devices from newest to oldest; the first
 * range holding the port wins, even if that device has no function for the access.
 */
#include "pc/hardware/io_bus.h"
#include "pc/hardware/port_io.h"

namespace pc {

void IoBus::attach(std::uint16_t first, std::uint16_t count, Read read, Write write)
{
    // Widened to 32 bits so a range reaching FFFFh ends at 10000h instead of wrapping to 0.
    m_devices.push_back({first, std::uint32_t{first} + count, std::move(read), std::move(write)});
}

const IoBus::Device* IoBus::decode(std::uint16_t port) const
{
    for (auto it = m_devices.rbegin(); it != m_devices.rend(); ++it)
        if (port >= it->first && port < it->end) return &*it;
    return nullptr;
}

std::uint8_t IoBus::read(std::uint16_t port) const
{
    const Device* device = decode(port);
    return device && device->read ? device->read(port) : 0xFF;
}

void IoBus::write(std::uint16_t port, std::uint8_t value) const
{
    const Device* device = decode(port);
    if (device && device->write) device->write(port, value);
}

} // namespace pc
