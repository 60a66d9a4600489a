#pragma once

#include <cstdint>

namespace ecla {

// The FOSSIL port passed in DX with every call: 0 = COM1.
extern std::uint16_t fossil_port;

struct FossilByte {
    bool received = false;
    std::uint8_t byte = 0;
};

void fossil_set_speed(std::uint16_t rate);
void fossil_send(std::uint8_t b);
FossilByte fossil_receive();
bool fossil_carrier();
bool fossil_input_waiting();
bool fossil_init();
void fossil_deinit();
void fossil_flush_output();

} // namespace ecla
