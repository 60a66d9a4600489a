#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "pc/hardware/far_ptr.h"

namespace ecla {

// Status bits of a UartPort.
namespace UartStatus {
inline constexpr std::uint8_t rx_empty = 0x01;
inline constexpr std::uint8_t rx_full = 0x02;
inline constexpr std::uint8_t tx_empty = 0x04;
inline constexpr std::uint8_t tx_full = 0x08;
} // namespace UartStatus

inline constexpr int uart_port_count = 4;

// One port of the internal interrupt-driven 8250/16450 driver.
struct UartPort {
    std::uint16_t base = 0;
    std::uint8_t irq = 0;
    bool is_open = false;
    pc::FarPtr rx_buffer, tx_buffer;
    std::uint16_t rx_size = 0, tx_size = 0;
    std::uint16_t rx_head = 0, rx_tail = 0;
    std::uint16_t tx_head = 0, tx_tail = 0;
    // Read without protection by the port interface and the waiting loops; changed by the handler
    // and, with interrupts disabled, by the main line.
    std::atomic<std::uint8_t> status{UartStatus::rx_empty | UartStatus::tx_empty};
    std::uint8_t saved_ier = 0; // the IER found by the last uart_open of this port
};

// The driver's port table, 1-based through uart_port(n); any other n gives a port that is never
// open (status RX_EMPTY + TX_EMPTY).
UartPort& uart_port(int port);

void uart_init();
bool uart_open(int port, std::uint16_t rx_size, std::uint16_t tx_size);
void uart_close(int port);
void uart_close_all();
void uart_set_line(int port, std::int32_t rate, int data_bits, char parity, int stop_bits);
void uart_purge(int port, char which);
void uart_flush(int port);
void uart_put(int port, std::uint8_t b);
std::uint8_t uart_get(int port);
bool uart_carrier(int port);
void uart_isr();

} // namespace ecla
