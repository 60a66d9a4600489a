// Scaffolding until the FOSSIL layer, the UART driver and the drop-file readers land: removed then.
#include "door/drop_files.h"
#include "pc/crt.h"
#include "pc/dos_runtime.h"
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
[[noreturn]] static void not_yet()
{
    pc::crt_write_line("Remote calls are not available in this build.");
    pc::halt(0);
}
void read_dorinfo() { not_yet(); }
void read_chain_txt() { not_yet(); }
void read_info_bbs() { not_yet(); }
void read_callinfo_bbs() { not_yet(); }
void read_pcboard_sys() { not_yet(); }
void read_pcboard_sys_12() { not_yet(); }
void read_edit_params() { not_yet(); }
void show_com_port_information() {}
} // namespace ecla
