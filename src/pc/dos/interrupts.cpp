#include "pc/dos/interrupts.h"

#include "pc/hardware/voice_card.h"
#include "pc/machine/machine.h"

namespace pc {

namespace {

std::uint32_t vector_address(std::uint8_t number) { return std::uint32_t{number} * 4; }

// Answers a far call to an address that holds no routine: the voice card answers one into a
// loaded CT-VOICE.DRV image.
void far_call_elsewhere(Machine& m, FarPtr address, Registers& regs)
{
    const std::string* image = m.dos().loaded_image_at(address.linear());
    if (!image || !is_voice_driver_file(*image)) return;
    m.hardware().voice_card()->answer(m.hardware().memory(), address, regs);
}

} // namespace

FarPtr get_int_vec(std::uint8_t number)
{
    Memory& mem = machine().hardware().memory();
    return {mem.read16(vector_address(number) + 2), mem.read16(vector_address(number))};
}

void set_int_vec(std::uint8_t number, FarPtr handler)
{
    Memory& mem = machine().hardware().memory();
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
    Machine& m = machine();
    if (PcHardware::Routine* routine = m.hardware().routine_at(address)) {
        (*routine)(regs);
        return;
    }
    far_call_elsewhere(m, address, regs);
}

FarPtr procedure_address(void (*procedure)()) { return machine().hardware().procedure_address(procedure); }

void disable() { machine().hardware().cpu().disable(); }
void enable() { machine().hardware().cpu().enable(); }
void wait_for_interrupt()
{
    // Through the machine's wait: a transmitter that a stalled line keeps full does not hold a
    // program that is asked to end.
    machine().events().halt_processor();
}

} // namespace pc
