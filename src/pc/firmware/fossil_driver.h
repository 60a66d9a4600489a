#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pc/hardware/handle_line.h"
#include "pc/hardware/line.h"
#include "pc/hardware/memory.h"
#include "pc/hardware/registers.h"

namespace pc {

class Machine;

// The resident INT 14h serial service: one port per COM port (DX 0 to 3), each serving the line
// plugged into it. With the machine's FOSSIL setting on it answers the FOSSIL calls (signature
// 1954h on initialise); with it off it answers as a plain BIOS serial service (functions 00h-03h).
// In both forms it has one extension, function E0h: take over the inherited handle BX as the line
// of port DX (AL 1: the caller speaks telnet on it, 0: plain bytes; AL 2 only asks whether the
// port has a line plugged in); AX gives a HandleResult (pc/firmware/serial_service.h).
class FossilDriver {
public:
    static constexpr std::size_t receive_buffer_size = 4096;
    static constexpr std::size_t transmit_buffer_size = 8192;
    static constexpr std::uint8_t max_function = 0x1B;
    static constexpr std::uint8_t revision = 5;

    explicit FossilDriver(Machine& machine);
    // Output still held back goes to the lines.
    ~FossilDriver();
    FossilDriver(const FossilDriver&) = delete;
    FossilDriver& operator=(const FossilDriver&) = delete;

    // Answers one INT 14h call.
    void service(Registers& r);
    // Sends the output held back on every port to its line; on a paced line, what its rate has let
    // out by now.
    void flush_all();
    // Milliseconds until a paced line's next held-back byte is due, or -1 when none is held back.
    int ms_to_next_output() const;
    // The line's own deadline: milliseconds until a line whose carrier no wait sees go (a serial
    // line's carrier detect) is to be looked at again, and until a paced line's next byte is
    // due; -1 when neither.
    int ms_to_line_deadline() const;
    // How often a carrier that no wait sees go is looked at.
    static constexpr int carrier_look_ms = 1000;
    // The INT 14h entry point, and where function 1Bh points the caller for the driver's name.
    FarPtr entry() const { return m_entry; }
    void set_entry(FarPtr entry) { m_entry = entry; }
    void set_ident(FarPtr ident) { m_ident = ident; }
    // How function E0h opens a line on a handle; empty: the function answers no_handle_service.
    void set_handle_opener(HandleLineOpener opener) { m_open_handle = std::move(opener); }
    // How function E0h takes standard I/O (HandleRequest::standard_io); empty: it answers unusable.
    void set_standard_io_opener(StandardIoLineOpener opener) { m_open_standard_io = std::move(opener); }

private:
    struct Port {
        Line* line = nullptr; // the line the port was first used with
        bool in_use = false;  // an INT 14h call has named this port
        std::array<std::uint8_t, receive_buffer_size> rx{};
        std::size_t rx_begin = 0, rx_end = 0;
        std::array<std::uint8_t, transmit_buffer_size> tx{};
        std::size_t tx_count = 0;
        bool carrier = false;          // as last read from the line
        bool paced = false;            // the line takes the port's bytes at its rate
        std::int64_t next_due_us = 0;  // on a paced line: when the next byte may leave (machine clock)
        std::uint8_t line_code = 0x03; // the last line code function 00h set

        std::size_t rx_count() const { return rx_end - rx_begin; }
    };

    Port* port_for(std::uint16_t dx);
    void bind(Port& p, std::size_t index);
    void fill(Port& p);
    std::uint8_t take(Port& p);
    void queue(Port& p, std::uint8_t b);
    // Sends what is due: all of it, or on a paced line what its rate has let out by now.
    void flush(Port& p);
    // Sends all but `left` bytes, waiting on a paced line for its rate while the carrier holds.
    void drain(Port& p, std::size_t left = 0);
    void send_all(Port& p);
    void send(Port& p, std::size_t n);
    std::int64_t byte_time_us(const Port& p) const;
    bool wait_for_input(Port& p, bool bounded);
    void refresh(Port& p);
    std::uint16_t status(const Port& p) const;
    void set_speed(Port& p, std::uint8_t code);
    // Functions 00h to 03h, which the FOSSIL and the plain BIOS service share; false for others.
    bool service_serial(Port& p, Registers& r);
    void service_fossil(Port& p, Registers& r);
    void purge_input(Port& p);
    void driver_info(Port& p, Registers& r);
    void plug_in_handle(Registers& r);

    Machine& m_machine;
    const bool m_fossil;
    FarPtr m_entry;
    FarPtr m_ident;
    std::array<Port, 4> m_ports;
    HandleLineOpener m_open_handle;
    StandardIoLineOpener m_open_standard_io;
};

// Installs the driver behind INT 14h (as the FOSSIL or as the BIOS service, as the machine's
// settings say). The lines may be plugged in before or after.
std::unique_ptr<FossilDriver> install_fossil_driver(Machine& machine);

} // namespace pc
