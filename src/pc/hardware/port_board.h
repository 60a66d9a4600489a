#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace pc {

// Who drives a serial port: the resident INT 14h service or the program's own code at the UART's
// registers.
enum class PortDriver : std::uint8_t { none, fossil, uart };

// The board each COM port's driver signs before it moves a byte: a port has one driver for the
// whole run, the first to claim it. A second is refused, as two drivers of one line would
// interleave their bytes from two threads. Lock-free: a claim may be made under any lock, on any
// thread.
class PortBoard {
public:
    static constexpr int port_count = 4;

    // Claims COM(index + 1) for `driver`: true when the port is that driver's now (or already was),
    // false when another holds it.
    bool claim(int index, PortDriver driver);
    PortDriver driver(int index) const;
    // What the program is told when `refused` asks for COM(index + 1) while `holder` drives it.
    static std::string refusal(int index, PortDriver refused, PortDriver holder);

private:
    std::array<std::atomic<PortDriver>, port_count> m_drivers{};
};

} // namespace pc
