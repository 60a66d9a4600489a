#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "pc/hardware/cpu.h"
#include "pc/hardware/far_ptr.h"
#include "pc/hardware/io_bus.h"
#include "pc/hardware/memory.h"
#include "pc/hardware/port_board.h"
#include "pc/hardware/registers.h"

namespace pc {

class SerialHardware; // the 8250 UARTs, the 8259 and interrupt delivery
class VoiceCard;      // the sound card behind a loaded voice driver

// The PC's hardware: memory, the CPU's interrupt side, the I/O bus and the devices on it, and the
// table of routines the emulated CPU reaches by address (BIOS and driver entry points, interrupt
// handlers, the program's own procedures).
class PcHardware {
public:
    static constexpr std::uint16_t rom_segment = 0xF000;
    static constexpr std::uint16_t code_segment = 0x0800;

    // `video_segment`: where the adapter's text memory starts (0xB000 or 0xB800);
    // `voice_initialise_result`: what the voice card answers to its initialise function.
    PcHardware(std::uint16_t video_segment, std::uint16_t voice_initialise_result);
    ~PcHardware();
    PcHardware(const PcHardware&) = delete;
    PcHardware& operator=(const PcHardware&) = delete;

    Memory& memory() { return m_memory; }
    const Memory& memory() const { return m_memory; }
    Cpu& cpu() { return m_cpu; }
    IoBus& io_bus() { return m_io_bus; }
    std::uint16_t video_segment() const { return m_video_segment; }
    VoiceCard* voice_card() { return m_voice_card.get(); }

    // Which driver each COM port has: the FOSSIL driver or the program's own UART code.
    PortBoard& port_board() { return m_port_board; }
    // The serial side, put in once by the machine that wires it to the rest.
    SerialHardware* serial_hardware() { return m_serial_hardware.get(); }
    void install_serial_hardware(std::unique_ptr<SerialHardware> serial);
    // Ends the serial device thread: its handlers use the rest of the machine, so it stops first.
    void stop_devices();
    // The program has ended: what its UARTs still hold goes out on the lines (bounded, for a line
    // that takes nothing).
    void finish_output();

    // Code that the emulated CPU can reach by address. The table may be read by a device thread
    // delivering an interrupt.
    using Routine = std::function<void(Registers&)>;
    FarPtr add_routine(std::uint16_t segment, Routine routine);
    Routine* routine_at(FarPtr address);
    // The address of one of the program's own procedures, given the first time it is asked for.
    FarPtr procedure_address(void (*procedure)());

private:
    std::uint64_t m_number; // tells this PC from every other one made in the process
    std::uint16_t m_video_segment;
    Memory m_memory;
    Cpu m_cpu;
    IoBus m_io_bus;
    std::mutex m_routines_lock;
    // Routines are only ever added, each at an address of its own: a found one stays valid.
    std::map<std::uint32_t, Routine> m_routines;
    std::map<std::uint16_t, std::uint16_t> m_next_offset;
    std::map<void (*)(), FarPtr> m_procedures;
    std::unique_ptr<VoiceCard> m_voice_card;
    PortBoard m_port_board;
    // Last: its thread runs handlers that use the rest of the machine, so it goes first.
    std::unique_ptr<SerialHardware> m_serial_hardware;
};

} // namespace pc
