#pragma once

#include <cstdint>

#include "pc/hardware/far_ptr.h"
#include "pc/hardware/registers.h"

namespace pc {

// Issues software interrupt `number` through the vector table; an empty vector returns at once.
void intr(std::uint8_t number, Registers& regs);
FarPtr get_int_vec(std::uint8_t number);
void set_int_vec(std::uint8_t number, FarPtr handler);
// Calls the code at `address` with a far call.
void far_call(FarPtr address, Registers& regs);
// The address of one of the program's own procedures, as an interrupt vector or far call can hold it.
FarPtr procedure_address(void (*procedure)());

// The main line's interrupt flag (CLI and STI).
void disable();
void enable();
// What the main line does while it waits for an interrupt handler to make progress (HLT): returns
// once a hardware interrupt has been served, a termination request is made, or after one timer
// tick (55 ms) at the most.
void wait_for_interrupt();

} // namespace pc
