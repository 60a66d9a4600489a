#include "pc/dos/interrupts.h"

#include "pc/hardware/voice_card.h"
#include "pc/machine/machine.h"

namespace pc {

namespace {

// What the interrupt services use: the PC's hardware (the vector table in its memory, the
// routines the CPU reaches by address, the CPU's interrupt flag, the voice card), the images DOS
// read into memory, and the machine's wait (HLT).
struct Parts {
    PcHardware& hardware;
    const DosState& dos;
    EventLoop& events;
};

Parts parts()
{
    Machine& m = machine();
    return {m.hardware(), m.dos(), m.events()};
}

// Each vector takes four bytes, the offset word before the segment word: vector 0x21 is at 0x84.
std::uint32_t vector_address(std::uint8_t number) { return std::uint32_t{number} * 4; }

// Answers a far call to an address that holds no routine: the voice card answers one into a
// loaded CT-VOICE.DRV image.
void far_call_elsewhere(const Parts& parts, FarPtr address, Registers& regs)
{
    const std::string* image = parts.dos.loaded_image_at(address.linear());
    if (!image || !is_voice_driver_file(*image)) return;
    parts.hardware.voice_card()->answer(parts.hardware.memory(), address, regs);
}

} // namespace

FarPtr get_int_vec(std::uint8_t number)
{
    Memory& mem = parts().hardware.memory();
    return {mem.read16(vector_address(number) + 2), mem.read16(vector_address(number))};
}

void set_int_vec(std::uint8_t number, FarPtr handler)
{
    Memory& mem = parts().hardware.memory();
    mem.write16(vector_address(number), handler.offset);
    mem.write16(vector_address(number) + 2, handler.segment);
}

void intr(std::uint8_t number, Registers& regs)
{
    const FarPtr handler = get_int_vec(number);
    if (handler.is_null()) return;
    far_call(handler, regs);
}

void far_call(FarPtr address, Registers& regs)
{
    const Parts p = parts();
    if (PcHardware::Routine* routine = p.hardware.routine_at(address)) {
        (*routine)(regs);
        return;
    }
    far_call_elsewhere(p, address, regs);
}

FarPtr procedure_address(void (*procedure)()) { return parts().hardware.procedure_address(procedure); }

void disable() { parts().hardware.cpu().disable(); }
void enable() { parts().hardware.cpu().enable(); }
void wait_for_interrupt()
{
    // Through the machine's wait: a transmitter that a stalled line keeps full does not hold a
    // program that is asked to end.
    parts().events.halt_processor();
}

} // namespace pc
