#pragma once

#include <cstddef>

#include "pc/dos/interrupts.h"
#include "serial/uart_driver.h"
#include "wait_until.h"

namespace testing_pc {

// Waits until the UART driver's receive ring of COM1 holds `count` bytes (or is full), so that a
// test step never lets the door idle while a typed byte is still on its way through the UART.
inline bool com1_ring_holds(std::size_t count)
{
    return wait_until([&] {
        pc::disable();
        const ecla::UartPort& port = ecla::uart_port(1);
        const auto held = static_cast<std::size_t>((port.rx_head + port.rx_size - port.rx_tail) % port.rx_size);
        const bool full = (port.status.load() & ecla::UartStatus::rx_empty) == 0 && held == 0;
        pc::enable();
        return held == count || full;
    });
}

} // namespace testing_pc
