#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace pc {

// The processor's I/O address space: devices decode ranges of ports. Devices are attached while
// the machine is being built, before any of its threads runs.
class IoBus {
public:
    using Read = std::function<std::uint8_t(std::uint16_t port)>;
    using Write = std::function<void(std::uint16_t port, std::uint8_t value)>;

    // Decodes ports [first, first + count) to a device; a later attachment covers an earlier one.
    void attach(std::uint16_t first, std::uint16_t count, Read read, Write write);
    // An undecoded port reads FFh (a floating bus) and ignores writes.
    std::uint8_t read(std::uint16_t port) const;
    void write(std::uint16_t port, std::uint8_t value) const;

private:
    struct Device {
        std::uint32_t first = 0, end = 0;
        Read read;
        Write write;
    };
    const Device* decode(std::uint16_t port) const;
    std::vector<Device> m_devices;
};

} // namespace pc
