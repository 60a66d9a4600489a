#pragma once

#include <cstdint>

namespace ecla {

enum class PortBackend { fossil, internal };

// The serial port interface: one port, two interchangeable back ends.
struct PortState {
    PortBackend port_backend = PortBackend::internal;
    std::uint16_t port_number = 1;
    bool port_ready = false;
    std::uint16_t port_rx_size = 2048;
    std::uint16_t port_tx_size = 256;
};
extern PortState port_state;

// The interface's start-up step.
void port_interface_init();

void port_use_fossil();
void port_use_internal();
void port_select(int n);
void port_close();
void port_send_byte(std::uint8_t b);
std::uint8_t port_receive_byte();
bool port_carrier();
bool port_input_waiting();
void port_flush_output();
void port_set_speed(std::uint16_t rate);

// The exit step that releases the port.
void port_deinit_at_exit();

} // namespace ecla
