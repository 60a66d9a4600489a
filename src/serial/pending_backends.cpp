// Scaffolding until the FOSSIL layer, the UART driver and the drop-file readers land: removed then.
#include "serial/port.h"
#include "serial/uart_driver.h"

namespace ecla {
UartPort& uart_port(int)
{
    static UartPort p;
    return p;
}
void uart_init() {}
bool uart_open(int, std::uint16_t, std::uint16_t) { return false; }
void uart_close(int) {}
void uart_close_all() {}
void uart_set_line(int, std::int32_t, int, char, int) {}
void uart_purge(int, char) {}
void uart_flush(int) {}
void uart_put(int, std::uint8_t) {}
std::uint8_t uart_get(int) { return 0; }
bool uart_carrier(int) { return false; }
void uart_isr() {}
} // namespace ecla
