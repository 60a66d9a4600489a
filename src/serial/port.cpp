/*
 * Sends each port operation to the FOSSIL layer or to the internal UART driver, as
 * port_state.port_backend says at the moment of the call. port_use_fossil and port_use_internal
 * record the choice without opening anything; port_select then opens the port through it. Close an
 * open port before changing the back end, because port_close reaches just the one in force.
 */
#include "serial/port.h"

#include "call/door_context.h"
#include "pc/dos/crt.h"
#include "serial/fossil.h"
#include "serial/uart_driver.h"

namespace ecla {

PortState port_state;

void port_interface_init() { port_state = PortState{}; }

void port_use_fossil() { port_state.port_backend = PortBackend::fossil; }
void port_use_internal() { port_state.port_backend = PortBackend::internal; }

namespace {
bool fossil() { return port_state.port_backend == PortBackend::fossil; }
} // namespace

void port_select(int n)
{
    port_state.port_number = static_cast<std::uint16_t>(n);
    if (fossil()) {
        // The old port is released while fossil_port still names it; the new number, 0 for COM1,
        // is stored after that and before the init that uses it.
        fossil_deinit();
        fossil_port = static_cast<std::uint16_t>(n - 1);
        port_state.port_ready = fossil_init();
    } else {
        uart_close_all();
        port_state.port_ready =
            uart_open(port_state.port_number & 0xFF, port_state.port_rx_size, port_state.port_tx_size);
    }
}

void port_close()
{
    if (fossil()) fossil_deinit();
    else uart_close_all();
}

void port_send_byte(std::uint8_t b)
{
    if (fossil()) fossil_send(b);
    else uart_put(port_state.port_number, b);
}

std::uint8_t port_receive_byte()
{
    if (fossil()) return fossil_receive().byte;
    return uart_get(port_state.port_number);
}

bool port_carrier()
{
    if (fossil()) return fossil_carrier();
    return uart_carrier(port_state.port_number);
}

bool port_input_waiting()
{
    if (fossil()) return fossil_input_waiting();
    const int n = port_state.port_number;
    if (n < 1 || n > uart_port_count) return false;
    return (uart_port(n).status.load() & UartStatus::rx_empty) == 0;
}

void port_flush_output()
{
    if (fossil()) fossil_flush_output();
    else uart_flush(port_state.port_number);
}

void port_set_speed(std::uint16_t rate)
{
    if (fossil()) fossil_set_speed(rate);
    else uart_set_line(port_state.port_number, rate, 8, 'N', 1);
}

void port_deinit_at_exit()
{
    // A local call, or a run that never opened the port, has nothing to release.
    if (ctx.call.local_mode || !ctx.run.port_opened) return;
    // Flushed while the port is still open, ahead of the close.
    port_flush_output();
    pc::crt_write_line("De-initializing fossil.");
    port_close();
}

} // namespace ecla
